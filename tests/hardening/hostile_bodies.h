#pragma once

// Call bodies whose count is more than their sections: none of them is a call; and the caller
// that collects what a skeleton answers them.

#include "tarn/envelope.h"
#include "tarn/interfaces.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::hardening {

struct HostileBody {
    const char* name;
    std::u16string body;
    int32_t count;           // the parameters the body announces
    int32_t sectionsPresent; // the parameters a reader finds before the fault
};

// The sender of the hostile calls, which keeps the messages of the answers it is sent.
class Caller : public IReceiver, public ISender {
public:
    std::u16string getObjectID() const override { return u"caller"; }
    void msgArrived(const std::shared_ptr<CEnvelope>& Env) override {
        answers.push_back(Env->Message());
    }
    std::vector<std::u16string> answers;
};

inline std::u16string repeated(std::u16string_view piece, size_t times) {
    std::u16string text;
    for (size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

inline const std::vector<HostileBody>& hostileBodies() {
    static const std::vector<HostileBody> bodies{
        {"largest count, no sections", u"3:6:2147483647:abcGetSum", INT32_MAX, 0},
        {"largest count, one section", u"3:6:2147483647:abcGetSumInt32:1:7", INT32_MAX, 1},
        {"a million announced, a few present", u"2:1:1000000:IDf" + repeated(u"String:0:", 3),
         1'000'000, 3},
        {"eleven sections announced, ten present", u"2:1:11:IDf" + repeated(u"Int32:1:1", 10), 11,
         10},
        {"thirteen announced, twelve present",
         u"2:12:13:IDBigConcatena" + repeated(u"String:1:x", 12), 13, 12},
        {"three announced, two present", u"2:6:3:IDGetSumInt32:1:1Int32:1:2", 3, 2},
        {"a section that breaks among many announced",
         u"2:1:2000000000:IDf" + repeated(u"Int32:1:1", 5) + u"Bogus:1:x" +
             repeated(u"Int32:1:1", 5),
         2'000'000'000, 5},
    };
    return bodies;
}

} // namespace tarn::hardening

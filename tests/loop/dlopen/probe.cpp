// A small shared object that links libtarn and offers one C function, so that a program that
// does not link libtarn can load both with dlopen and call through them.

#include "tarn/dispatcher.h"
#include "tarn/dynamic_skeleton.h"
#include "tarn/dynamic_stub.h"
#include "tarn/event_loop.h"
#include "tarn/local_manager.h"
#include "tarn/servant.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace {

class Adder : public tarn::IServant {
public:
    int32_t GetSum(int32_t a, int32_t b) { return a + b; }

    tarn::Variant InvokeMethod(std::u16string_view name,
                               std::span<const tarn::Variant> arguments) override {
        static const tarn::MethodTable<Adder> methods{{u"GetSum", &Adder::GetSum}};
        return methods.invoke(*this, name, arguments);
    }
};

} // namespace

// The sum of `a` and `b`, computed by a call from a stub to a skeleton through an in-process
// manager, after a turn of the thread's loop; -1 when anything fails.
extern "C" [[gnu::visibility("default")]] int tarn_probe_get_sum(int a, int b) {
    try {
        using namespace tarn;
        auto manager = std::make_shared<CLocalManager>();
        auto dispatcher = std::make_shared<CSinchronusAndSequentialDispatcher>();
        auto stub = std::make_shared<CDynamicStub>();
        auto skeleton = std::make_shared<CDynamicSkeleton>();
        manager->setDispatcher(dispatcher);
        dispatcher->setMsgManager(manager);
        stub->setStubID(u"stub");
        stub->setRemoteSkeletonID(u"adder");
        stub->setDispatcher(dispatcher);
        skeleton->setSkeletonID(u"adder");
        skeleton->setServant(std::make_shared<Adder>());
        dispatcher->Register(stub);
        dispatcher->Register(skeleton);
        if (loop::descriptor() < 0)
            return -1;
        loop::runOnce(std::chrono::milliseconds(0));
        const Variant sum =
            stub->CallRemoteFunction(u"GetSum", true, {Variant::int32(a), Variant::int32(b)});
        dispatcher->UnRegister(stub);
        dispatcher->UnRegister(skeleton);
        const int32_t* value = sum.get_if<int32_t>();
        return value != nullptr ? *value : -1;
    } catch (...) {
        return -1;
    }
}

#include "tarn/dynamic_skeleton.h"
#include "core/received_envelope.h"
#include "core/required.h"
#include "core/text_pool.h"
#include "core/time_text.h"
#include "rpc/message_body.h"
#include "tarn/envelope.h"
#include "tarn/error.h"
#include "tarn/servant.h"
#include "tarn/text.h"
#include "tarn/typed_values.h"
#include "tarn/utilities.h"

#include <cstddef>
#include <deque>
#include <exception>
#include <memory_resource>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace tarn {

namespace {

constexpr size_t maxArguments = 10;

const std::u16string source = u"Tarn.CDynamicSkeleton";

// What a servant call gave: its value, or the description of its failure, each made by its own
// constructor.
struct Outcome {
    explicit Outcome(Variant result) : value(std::move(result)) {}
    struct Failed {
        std::u16string description;
    };
    explicit Outcome(Failed failed) : failure(std::move(failed.description)) {}

    Variant value;
    std::optional<std::u16string> failure;
};

// Calls the servant's method with the call's arguments; every failure becomes a description.
Outcome invoke(IServant* servant, std::u16string_view name, std::span<const Variant> arguments) {
    using Failed = Outcome::Failed;
    try {
        if (!servant)
            return Outcome(Failed{u"No servant is set"});
        return Outcome(servant->InvokeMethod(name, arguments));
    } catch (const Error& error) {
        return Outcome(Failed{error.Description()});
    } catch (const std::exception& error) {
        return Outcome(Failed{fromUtf8(error.what())});
    } catch (...) {
        return Outcome(Failed{u"The servant failed without a description"});
    }
}

// Appends "Name(v1,v2,...)", the text of a call as CProcedure::toString gives it.
// `appendValue(text, i)` appends the text of argument i, from 0, and is false when there is
// none: the text stops there, and so does the call's.
template <class AppendValue>
bool appendCallText(std::u16string& text, std::u16string_view name, size_t count,
                    const AppendValue& appendValue) {
    text += name;
    text += u'(';
    for (size_t i = 0; i < count; ++i) {
        if (i > 0)
            text += u',';
        if (!appendValue(text, i))
            return false;
    }
    text += u')';
    return true;
}

// The answer text of a call with more arguments than are served. The call's text is read
// section by section from the body, so that however many arguments it has, none is held as a
// value; none when a section does not read, as for any body that is no call. The count comes
// from the peer: reading stops at the first section that is not there.
std::optional<std::u16string> refusalOf(const rpc::CallHeader& call, wire::Reader& reader) {
    std::u16string text;
    const bool read = appendCallText(text, call.name, call.count, [&](std::u16string& to, size_t) {
        const auto section = rpc::readSection(reader);
        if (section)
            to += rpc::SectionText(*section).text();
        return section.has_value();
    });
    if (!read)
        return std::nullopt;
    text += u"\r\n";
    text += TarnUtilities::GetStandardTarnExceptionDescription(TooManyArgumentsForCallByName);
    return text;
}

// The description of a servant call that failed with `failure`, naming the call. Out of line, as
// are the other answers that are not a servant's result, to keep the path of every call short.
[[gnu::cold]] std::u16string failureText(std::u16string_view name,
                                         std::span<const Variant> arguments,
                                         std::u16string_view failure) {
    std::u16string text = u"UnknownError calling ";
    appendCallText(text, name, arguments.size(), [&](std::u16string& to, size_t i) {
        to += rpc::SectionText(arguments[i]).text();
        return true;
    });
    text += u" in Tarn.CDynamicSkeleton.\r\n";
    text += failure;
    return text;
}

// Appends the flag and value of the answer to a servant's result: the value when it has a typed
// form, none for the kinds without one; raises for a refused kind.
void appendResultOf(std::u16string& body, const Variant& value) {
    if (value.get_if<int32_t>() || value.get_if<std::u16string>()) {
        const rpc::SectionText section(value);
        rpc::appendResultValue(body, true, &section);
        return;
    }
    // CreateCValue raises for a refused kind and gives none for a kind without a typed form.
    const auto typed = TarnUtilities::CreateCValue(value);
    if (!typed) {
        rpc::appendResultValue(body, false, nullptr);
        return;
    }
    const rpc::SectionText section(*typed);
    rpc::appendResultValue(body, true, &section);
}

// Appends the flag and value of a failure, with `text` as its String value.
[[gnu::cold]] void appendFailure(std::u16string& body, std::u16string text) {
    const Variant value(std::move(text));
    const rpc::SectionText section(value);
    rpc::appendResultValue(body, false, &section);
}

// The capacity for the flag and the section of any Int32 after an answer's header.
constexpr size_t smallValueCapacity = 24;

// Answers a call with more arguments than are served with its refusal, signed by `self`; leaves
// a body that is no call unanswered.
[[gnu::cold]] void refuseArguments(CEnvelope& envelope, const rpc::CallHeader& header,
                                   wire::Reader& reader, std::shared_ptr<ISender> self) {
    auto refusal = refusalOf(header, reader);
    if (!refusal)
        return;
    pool::SpareText body = pool::SpareText::take();
    rpc::appendResultHeader(*body, header.instanceID, header.name,
                            smallValueCapacity + refusal->size());
    appendFailure(*body, std::move(*refusal));
    envelope.Replay(body.release(), std::move(self));
}

} // namespace

// The calls served last, by InstanceID, with their answers (none for a call that was not
// answered, or is still running), oldest first in `order`.
struct CDynamicSkeleton::AnsweredCalls {
    using Clock = std::chrono::steady_clock;

    // The entry of a call; `added` when it is new and is to be served.
    std::pair<std::optional<std::u16string>*, bool> find(const std::u16string& instanceID) {
        forgetOld();
        const auto [entry, added] = calls.try_emplace(instanceID);
        if (added)
            order.emplace_back(Clock::now(), instanceID);
        return {&entry->second, added};
    }
    void forgetOld() {
        const auto oldest = Clock::now() - age;
        while (!order.empty() && (order.size() > count || order.front().first < oldest)) {
            calls.erase(order.front().second);
            order.pop_front();
        }
    }

    size_t count = 0;
    std::chrono::milliseconds age{0};
    std::unordered_map<std::u16string, std::optional<std::u16string>> calls;
    std::deque<std::pair<Clock::time_point, std::u16string>> order;
};

CDynamicSkeleton::CDynamicSkeleton()
    : skeletonID_(timetext::uniqueName(u"CDynamicSkeleton|")),
      answered_(std::make_unique<AnsweredCalls>()) {}

CDynamicSkeleton::~CDynamicSkeleton() = default;

void CDynamicSkeleton::setAnsweredCallsWindow(std::size_t count, std::chrono::milliseconds age) {
    answered_->count = count;
    answered_->age = age;
    answered_->forgetOld();
}

std::u16string CDynamicSkeleton::getObjectID() const {
    return pool::SpareText::copied(skeletonID_);
}

void CDynamicSkeleton::msgArrived(const std::shared_ptr<CEnvelope>& Env) {
    // The call is read from the body in place: the arguments are decoded straight into the
    // values the servant takes, and the answer is written straight from the servant's result.
    // A body that is this call's alone is taken, to go once the arguments are read.
    std::optional<pool::SpareText> taken;
    if (auto message = ReceivedEnvelope::takeMessage(required(Env, source, u"envelope to read")))
        taken.emplace(std::move(*message));
    wire::Reader reader(taken ? **taken : Env->Message());
    const auto header = rpc::readCallHeader(reader);
    if (!header)
        return;
    // The servant may yield to the event loop, and a click handled there may drop the skeleton
    // or replace its servant; this call keeps both. The answer signed by the skeleton keeps it
    // in turn while it travels, so the last use hands `self` over to it.
    auto self = weak_from_this().lock();
    try {
        if (header->count > maxArguments) [[unlikely]] {
            refuseArguments(*Env, *header, reader, std::move(self));
            return;
        }
        // Only as many values as the call has are made, in storage on the stack.
        alignas(Variant) std::byte storage[maxArguments * sizeof(Variant)];
        std::pmr::monotonic_buffer_resource memory(storage, sizeof storage,
                                                   std::pmr::null_memory_resource());
        std::pmr::vector<Variant> arguments(&memory);
        arguments.reserve(header->count);
        for (size_t i = 0; i < header->count; ++i) {
            const auto section = rpc::readSection(reader);
            if (!section)
                return;
            arguments.push_back(section->isString ? Variant(std::u16string(section->text))
                                                  : Variant::int32(section->number));
        }
        // The answer's header is written before the servant runs, naming the call as its body
        // does now: anything that runs inside the servant's call may change that body. The
        // servant is given the name as it stands in the answer.
        pool::SpareText body = pool::SpareText::take();
        rpc::appendResultHeader(*body, header->instanceID, header->name, smallValueCapacity);
        const std::u16string_view name =
            std::u16string_view(*body).substr(body->size() - header->name.size());
        // The window of answered calls keys them by InstanceID.
        std::optional<std::u16string> instanceID;
        if (answered_->count > 0)
            instanceID.emplace(header->instanceID);
        // The call's text goes before the servant runs; the header's views end here.
        taken.reset();
        const ServingCall serving(*Env, name);
        if (authoriser_ && !authoriser_(serving.context())) {
            appendFailure(*body, callRefusalText(name)); // the text is made before body grows
            Env->Replay(body.release(), std::move(self));
            return;
        }
        // A call served already is answered as it was then, and never run again; only once the
        // caller may call it, so that nobody is given the answer of a call they may not make.
        if (instanceID) {
            const auto [answer, added] = answered_->find(*instanceID);
            if (!added) {
                if (*answer)
                    Env->Replay(**answer, std::move(self));
                return;
            }
        }
        const auto servant = servant_;
        {
            // Only what the answer needs is held while it is written and while it travels: the
            // arguments go once a failure's text is made of them, the outcome once it is
            // written.
            const Outcome outcome = invoke(servant.get(), name, arguments);
            if (!outcome.failure && outcome.value.isEmpty())
                return; // a method without a result is not answered
            if (outcome.failure) [[unlikely]] {
                std::u16string failure = failureText(name, arguments, *outcome.failure);
                arguments.clear();
                appendFailure(*body, std::move(failure));
            } else {
                arguments.clear();
                appendResultOf(*body, outcome.value);
            }
        }
        // The servant may have changed the window meanwhile.
        if (instanceID && answered_->calls.contains(*instanceID))
            answered_->calls[*instanceID] = std::u16string(*body);
        Env->Replay(body.release(), std::move(self));
    } catch (...) {
        // A failure while answering only means that no answer goes out; the caller times out.
    }
}

} // namespace tarn

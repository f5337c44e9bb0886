#pragma once

#include "tarn/export.h"
#include "tarn/variant.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

// The late-bound call: a servant's methods invoked by name with tagged values, as the dynamic
// skeleton (tarn/dynamic_skeleton.h) does for every call it receives. A servant class publishes
// its member functions in a MethodTable and answers InvokeMethod through it:
//
//     class Calculator : public tarn::IServant {
//     public:
//         int32_t Divide(int32_t a, int32_t b);
//         std::u16string Greet(const std::u16string& name);
//         tarn::Variant InvokeMethod(std::u16string_view name,
//                                    std::span<const tarn::Variant> arguments) override {
//             static const tarn::MethodTable<Calculator> methods{
//                 {u"Divide", &Calculator::Divide}, {u"Greet", &Calculator::Greet}};
//             return methods.invoke(*this, name, arguments);
//         }
//     };
//
// Method names match exactly (case-sensitive), like every other name in Tarn.
//
// A servant with a method table describes itself: a call of describeRequest ("?describe")
// without arguments returns, as a String, one line per published method in the table's order,
// each ended by CR LF: the length of the name in UTF-16 units, ":", the name, "(", the kinds of
// its parameters separated by ",", ")", ":" and the kind of its result. Parameter kinds are
// Int32, String and Variant (any value); result kinds those and Empty (no result):
//
//     6:Divide(Int32,Int32):Int32
//     5:Greet(String):String
//
// Names that start with "?" are kept for such requests: a table refuses to publish one. A
// servant without a method table answers describeRequest as any method it does not have.

namespace tarn {

/// An object whose methods can be called by name.
class TARN_EXPORT IServant {
public:
    virtual ~IServant() = default;
    /// Calls the method `Name` with `Arguments` (zero to ten) and returns its result, Empty
    /// when it has none; raises a tarn::Error with a description when the call fails.
    virtual Variant InvokeMethod(std::u16string_view Name, std::span<const Variant> Arguments) = 0;
};

/// The method name of the request a method table answers with the description of its methods.
inline constexpr std::u16string_view describeRequest = u"?describe";

/// One published method as a description gives it.
struct MethodDescription {
    std::u16string name;
    std::vector<std::u16string> parameterKinds;
    std::u16string resultKind;

    bool operator==(const MethodDescription&) const = default;
};

/// The text that describes `methods` (see above).
TARN_EXPORT std::u16string describeMethods(std::span<const MethodDescription> methods);
/// The methods a description gives; none when the text is no description.
TARN_EXPORT std::optional<std::vector<MethodDescription>>
readMethodDescriptions(std::u16string_view text);

/// Numbers of the errors a MethodTable raises when a call does not fit.
enum LateBoundCallError : int32_t {
    ArgumentKindError = 13,    ///< an argument of the wrong kind ("Type mismatch")
    MethodNotFoundError = 438, ///< no method of that name
    ArgumentCountError = 450,  ///< the wrong number of arguments
};

namespace detail {

/// Throws std::invalid_argument for a name kept for requests to the table.
TARN_EXPORT void refuseReservedName(std::u16string_view method);
/// Raises MethodNotFoundError for `method`.
[[noreturn]] TARN_EXPORT void raiseMethodNotFound(std::u16string_view method);
/// Raises ArgumentCountError: `method` takes `expected` arguments, not `given`.
[[noreturn]] TARN_EXPORT void raiseArgumentCount(std::u16string_view method, size_t expected,
                                                 size_t given);
/// Raises ArgumentKindError: argument `position` (from 1) of `method` is not of kind `expected`.
[[noreturn]] TARN_EXPORT void raiseArgumentKind(std::u16string_view method, size_t position,
                                                std::u16string_view expected, const Variant& given);

// How a parameter of type P is taken from its tagged value: int32_t from an Int32, a text from
// a String (by reference, so a const& parameter copies nothing), a Variant as it is.
template <class P> struct Parameter;
template <> struct Parameter<int32_t> {
    using Held = int32_t;
    static constexpr std::u16string_view kind = u"Int32";
};
template <> struct Parameter<std::u16string> {
    using Held = const std::u16string&;
    static constexpr std::u16string_view kind = u"String";
};
template <> struct Parameter<Variant> {
    using Held = const Variant&;
    static constexpr std::u16string_view kind = u"Variant";
};

template <class R> constexpr std::u16string_view resultKind() {
    if constexpr (std::is_void_v<R>)
        return u"Empty";
    else
        return Parameter<R>::kind;
}

template <class P>
inline constexpr bool isParameter =
    std::is_same_v<P, int32_t> || std::is_same_v<P, std::u16string> || std::is_same_v<P, Variant>;
template <class R> inline constexpr bool isResult = std::is_void_v<R> || isParameter<R>;

template <class P>
typename Parameter<P>::Held takeArgument(std::u16string_view method, size_t position,
                                         const Variant& argument) {
    if constexpr (std::is_same_v<P, Variant>) {
        return argument;
    } else {
        using Value = std::remove_cvref_t<typename Parameter<P>::Held>;
        if (const auto* value = argument.get_if<Value>())
            return *value;
        raiseArgumentKind(method, position, Parameter<P>::kind, argument);
    }
}

} // namespace detail

/// The methods of a servant class `S` under their names, called with tagged values.
template <class S> class MethodTable {
public:
    /// The most arguments a published method may take.
    static constexpr size_t maxArguments = 10;

    /// One published method: a name and a member function whose parameters are int32_t,
    /// std::u16string or Variant (by value or const&) and whose result is void, int32_t,
    /// std::u16string or Variant.
    class Method {
    public:
        template <class R, class... P>
        Method(std::u16string name, R (S::*method)(P...))
            : description_(describe<R, P...>(std::move(name))), call_(bind<R, P...>(method)) {}
        template <class R, class... P>
        Method(std::u16string name, R (S::*method)(P...) const)
            : description_(describe<R, P...>(std::move(name))), call_(bind<R, P...>(method)) {}

    private:
        friend class MethodTable;
        using Call = std::function<Variant(S&, std::u16string_view, std::span<const Variant>)>;

        template <class R, class... P> static MethodDescription describe(std::u16string name) {
            detail::refuseReservedName(name);
            return {std::move(name),
                    {std::u16string(detail::Parameter<std::remove_cvref_t<P>>::kind)...},
                    std::u16string(detail::resultKind<R>())};
        }

        template <class R, class... P, class F> static Call bind(F method) {
            static_assert(sizeof...(P) <= maxArguments, "at most ten arguments");
            static_assert((detail::isParameter<std::remove_cvref_t<P>> && ...),
                          "parameters are int32_t, std::u16string or tarn::Variant");
            static_assert(detail::isResult<R>,
                          "results are void, int32_t, std::u16string or tarn::Variant");
            return [method](S& servant, std::u16string_view name,
                            std::span<const Variant> arguments) -> Variant {
                if (arguments.size() != sizeof...(P))
                    detail::raiseArgumentCount(name, sizeof...(P), arguments.size());
                return callWith<R, P...>(servant, method, name, arguments,
                                         std::index_sequence_for<P...>{});
            };
        }

        // `name` and `arguments` go unused for a method without parameters.
        template <class R, class... P, class F, size_t... I>
        static Variant callWith(S& servant, F method, [[maybe_unused]] std::u16string_view name,
                                [[maybe_unused]] std::span<const Variant> arguments,
                                std::index_sequence<I...>) {
            // A braced list converts the arguments from left to right, so the first argument
            // that does not fit is the one reported.
            std::tuple<typename detail::Parameter<std::remove_cvref_t<P>>::Held...> taken{
                detail::takeArgument<std::remove_cvref_t<P>>(name, I + 1, arguments[I])...};
            if constexpr (std::is_void_v<R>) {
                (servant.*method)(std::get<I>(taken)...);
                return Variant();
            } else {
                return Variant((servant.*method)(std::get<I>(taken)...));
            }
        }

        MethodDescription description_;
        Call call_;
    };

    /// A table of the given methods; throws std::invalid_argument for a name that starts with
    /// "?".
    MethodTable(std::initializer_list<Method> methods) : methods_(methods) {}

    /// Calls the method named exactly `name` on `servant`, or answers describeRequest with the
    /// description of the table; raises MethodNotFoundError, ArgumentCountError or
    /// ArgumentKindError when the call does not fit, and passes on whatever the method raises.
    Variant invoke(S& servant, std::u16string_view name, std::span<const Variant> arguments) const {
        if (name == describeRequest) {
            if (!arguments.empty())
                detail::raiseArgumentCount(name, 0, arguments.size());
            return Variant(describe());
        }
        for (const Method& method : methods_) {
            if (method.description_.name == name)
                return method.call_(servant, name, arguments);
        }
        detail::raiseMethodNotFound(name);
    }

    /// The description of the published methods (see above).
    std::u16string describe() const {
        std::vector<MethodDescription> descriptions;
        descriptions.reserve(methods_.size());
        for (const Method& method : methods_)
            descriptions.push_back(method.description_);
        return describeMethods(descriptions);
    }

private:
    std::vector<Method> methods_;
};

} // namespace tarn

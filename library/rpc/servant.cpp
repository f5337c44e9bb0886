#include "tarn/servant.h"
#include "core/wire.h"
#include "tarn/error.h"
#include "tarn/text.h"

#include <stdexcept>

namespace tarn::detail {

namespace {

const std::u16string source = u"Tarn.MethodTable";

// Gives "1 argument", but "0 arguments" and "2 arguments".
std::u16string arguments(size_t count) {
    return decimal(static_cast<long long>(count)) + (count == 1 ? u" argument" : u" arguments");
}

} // namespace

void refuseReservedName(std::u16string_view method) {
    if (method.starts_with(u'?'))
        throw std::invalid_argument("a method name that starts with \"?\" is kept for requests to "
                                    "the method table: " +
                                    toUtf8(std::u16string(method)));
}

void raiseMethodNotFound(std::u16string_view method) {
    throw Error(MethodNotFoundError, source,
                u"No method named " + std::u16string(method) + u" in the servant");
}

void raiseArgumentCount(std::u16string_view method, size_t expected, size_t given) {
    throw Error(ArgumentCountError, source,
                std::u16string(method) + u" takes " + arguments(expected) + u", not " +
                    decimal(static_cast<long long>(given)));
}

void raiseArgumentKind(std::u16string_view method, size_t position, std::u16string_view expected,
                       const Variant& given) {
    throw Error(ArgumentKindError, source,
                u"Argument " + decimal(static_cast<long long>(position)) + u" of " +
                    std::u16string(method) + u" must be " + std::u16string(expected) + u", not " +
                    given.kindName());
}

} // namespace tarn::detail

namespace tarn {

// A method Add with two Int32 parameters and an Int32 result becomes "3:Add(Int32,Int32):Int32"
// and a line end. The length in front lets a name contain any character, brackets and line ends
// included.
std::u16string describeMethods(std::span<const MethodDescription> methods) {
    std::u16string text;
    for (const MethodDescription& method : methods) {
        text += decimal(static_cast<long long>(method.name.size())) + u":" + method.name + u"(";
        for (size_t i = 0; i < method.parameterKinds.size(); ++i)
            text += (i == 0 ? u"" : u",") + method.parameterKinds[i];
        text += u"):" + method.resultKind + u"\r\n";
    }
    return text;
}

namespace {

// Reads the leading decimal count of `text` up to its ":"; none when there is none.
std::optional<size_t> readCount(std::u16string_view& text) {
    const auto count = wire::readCountAt(text, {.blanks = false, .mostDigits = 9});
    if (!count || count->end == text.size() || text[count->end] != u':')
        return std::nullopt;
    text.remove_prefix(count->end + 1);
    return count->value;
}

// "Empty" is accepted only as a result kind, for a parameter it is refused.
bool isKind(std::u16string_view kind, bool result) {
    return kind == u"Int32" || kind == u"String" || kind == u"Variant" ||
           (result && kind == u"Empty");
}

} // namespace

std::optional<std::vector<MethodDescription>> readMethodDescriptions(std::u16string_view text) {
    std::vector<MethodDescription> methods;
    // An empty text gives an empty list, which differs from the none returned for a malformed one.
    while (!text.empty()) {
        const auto length = readCount(text);
        if (!length || *length > text.size())
            return std::nullopt;
        MethodDescription method{std::u16string(text.substr(0, *length)), {}, {}};
        text.remove_prefix(*length);
        // The name is already removed, so a line end inside it can't be taken for the end of the
        // record.
        const size_t end = text.find(u"\r\n");
        // The search stops at this record's line end, so a "):" of a later record can't be found
        // by mistake.
        const size_t close = text.substr(0, end).find(u"):");
        if (end == std::u16string_view::npos || text.empty() || text[0] != u'(' ||
            close == std::u16string_view::npos)
            return std::nullopt;
        // Kinds between "(" and "):", separated by ","; an empty piece is no kind.
        const std::u16string_view kinds = text.substr(1, close - 1);
        // "()" skips the loop and leaves no parameters. After a trailing comma, as in "(Int32,)",
        // the next piece is empty and the whole text is refused.
        for (size_t start = 0; !kinds.empty();) {
            const size_t comma = kinds.find(u',', start);
            const auto kind = kinds.substr(start, comma == kinds.npos ? kinds.npos : comma - start);
            if (!isKind(kind, false))
                return std::nullopt;
            method.parameterKinds.emplace_back(kind);
            if (comma == kinds.npos)
                break;
            start = comma + 1;
        }
        // What lies between "):" and the line end: in "(Int32):String" close is 6 and end is 14,
        // so 6 units are taken from position 8.
        method.resultKind = text.substr(close + 2, end - close - 2);
        if (!isKind(method.resultKind, true))
            return std::nullopt;
        methods.push_back(std::move(method));
        text.remove_prefix(end + 2);
    }
    return methods;
}

} // namespace tarn

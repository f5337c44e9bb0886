// A program outside the Tarn tree: it sees only the installed headers and library.
#include <tarn/text.h>
#include <tarn/variant.h>

#include <iostream>

int main() {
    tarn::Variant value(int32_t{-42});
    std::cout << "tarn consumer: " << tarn::toUtf8(value.toText()) << ' '
              << tarn::toUtf8(value.kindName()) << '\n';
}

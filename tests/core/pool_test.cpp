// Under AddressSanitizer the pools keep what they are given, as they do in the build that
// ships, and poison it meanwhile: a use after free of a pooled block or a spare text is caught.

#include "core/block_pool.h"
#include "core/text_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tarn {
namespace {

#ifdef TARN_POOL_POISONS

struct Pooled {
    int value = 7;
};

TEST(PoolsUnderAddressSanitizer, UseOfAFreedBlockIsCaught) {
    auto pooled = pool::makeShared<Pooled>();
    Pooled* freed = pooled.get();
    pooled.reset();
    EXPECT_DEATH(freed->value = 8, "use-after-poison");
    // Taken again, the block is the program's once more.
    auto again = pool::makeShared<Pooled>();
    EXPECT_EQ(again.get(), freed);
    again->value = 9;
}

TEST(PoolsUnderAddressSanitizer, UseOfASpareTextGivenBackIsCaught) {
    pool::SpareText text = pool::SpareText::take();
    text->assign(100, u'x');
    char16_t* buffer = text->data();
    text = pool::SpareText(); // the old string goes back to the spares
    EXPECT_DEATH(buffer[1] = u'y', "use-after-poison");
    pool::SpareText again = pool::SpareText::take();
    EXPECT_EQ(again->data(), buffer);
    again->assign(100, u'z');
}

#endif

} // namespace
} // namespace tarn

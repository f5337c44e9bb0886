// The object vector: positions from 1, identity comparison, and positions outside the list
// that are never errors.

#include "tarn/vector.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace tarn {
namespace {

// A bare name with no comparison operator; the tests tell elements apart by their pointers and use
// the name to print the order.
struct Item {
    std::string name;
};

using Items = CVector<Item>;
using Ref = std::shared_ptr<Item>;

class VectorTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so each test starts with these pointers as
    // the sole owners; the use_count checks rely on that.
    Ref a = std::make_shared<Item>(Item{"a"});
    Ref b = std::make_shared<Item>(Item{"b"});
    Ref c = std::make_shared<Item>(Item{"c"});

    // The initializer list holds copies of the pointers only until the calling statement ends, so
    // afterwards just the fixture and the returned list own the items.
    static Items of(std::initializer_list<Ref> refs) {
        Items items;
        for (const auto& ref : refs)
            items.AddElement(ref);
        return items;
    }
    // The elements by name, "-" for none; reading one past the end gives none.
    static std::string names(const Items& items) {
        std::string out;
        for (int32_t i = 1; i <= items.Size(); ++i)
            out += items.Element(i) ? items.Element(i)->name : "-";
        // Checked here so that every call also probes Size() + 1, whatever the test did to the
        // list before.
        EXPECT_EQ(items.Element(items.Size() + 1), nullptr);
        return out;
    }
};

TEST_F(VectorTest, ANewVectorIsEmpty) {
    Items items;
    EXPECT_EQ(items.Size(), 0);
    EXPECT_EQ(items.Element(1), nullptr);
    EXPECT_EQ(items.Element(0), nullptr);
    EXPECT_EQ(items.IndexOf(a), 0);
    EXPECT_FALSE(items.Contains(a));
}

TEST_F(VectorTest, AddElementAtInsertsOnlyWithinOneToSizePlusOne) {
    const struct {
        int32_t index;
        // With two elements, 1 to 3 are valid and 3 appends. From 4 on, and from 0 down to
        // INT32_MIN, the list must stay "bc".
        std::string expected;
    } cases[] = {{1, "abc"}, {2, "bac"}, {3, "bca"},        {4, "bc"},
                 {0, "bc"},  {-1, "bc"}, {INT32_MAX, "bc"}, {INT32_MIN, "bc"}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.index);
        Items items = of({b, c});
        items.AddElementAt(row.index, a);
        EXPECT_EQ(names(items), row.expected);
    }
}

TEST_F(VectorTest, RemoveElementAtRemovesOnlyWithinOneToSize) {
    const struct {
        int32_t index;
        // Size plus one is out of range here, unlike for an insertion: 4 leaves the three elements
        // alone.
        std::string expected;
    } cases[] = {{1, "bc"}, {2, "ac"}, {3, "ab"}, {0, "abc"}, {4, "abc"}, {INT32_MIN, "abc"}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.index);
        Items items = of({a, b, c});
        items.RemoveElementAt(row.index);
        EXPECT_EQ(names(items), row.expected);
    }
}

TEST_F(VectorTest, RemoveElementRemovesTheFirstOccurrenceOnly) {
    Items items = of({a, b, a});
    items.RemoveElement(a);
    EXPECT_EQ(names(items), "ba");
    items.RemoveElement(c);
    EXPECT_EQ(names(items), "ba");
}

TEST_F(VectorTest, IndexOfComparesIdentityNotContents) {
    // It has the same name as a but is another object. A comparison of names would find it at 1,
    // not at 2.
    const Ref twin = std::make_shared<Item>(Item{"a"});
    Items items = of({a, twin, a});
    EXPECT_EQ(items.IndexOf(a), 1);
    EXPECT_EQ(items.IndexOf(twin), 2);
    EXPECT_TRUE(items.Contains(twin));
    EXPECT_EQ(items.IndexOf(b), 0);
}

TEST_F(VectorTest, NoneCanBeHeldAndFound) {
    Items items = of({a, nullptr});
    EXPECT_EQ(items.Size(), 2);
    EXPECT_EQ(items.IndexOf(nullptr), 2);
    EXPECT_EQ(names(items), "a-");
}

TEST_F(VectorTest, ElementWriteReplacesOnlyWithinTheList) {
    Items items = of({a});
    // Position 2 is one past the end, where AddElementAt would append; a write there must not grow
    // the list.
    items.setElement(2, b);
    items.setElement(0, b);
    EXPECT_EQ(names(items), "a");
    items.setElement(1, c);
    EXPECT_EQ(names(items), "c");
    EXPECT_EQ(a.use_count(), 1); // the overwritten element is released
}

TEST_F(VectorTest, ClearReleasesEverythingAndStartsAgainAtOne) {
    Items items = of({a, b});
    items.Clear();
    EXPECT_EQ(items.Size(), 0);
    // Had the list kept its pointer, the count would be 2.
    EXPECT_EQ(a.use_count(), 1);
    items.AddElement(c);
    EXPECT_EQ(items.IndexOf(c), 1);
}

TEST_F(VectorTest, ObjectsOfAnyClassByDefault) {
    CVector<> any;
    const auto number = std::make_shared<int>(5);
    any.AddElement(number);
    any.AddElement(a);
    // Pointers to unrelated types share one list, and identity still finds the second of them at
    // 2.
    EXPECT_EQ(any.IndexOf(a), 2);
    EXPECT_EQ(any.Element(1), number);
}

} // namespace
} // namespace tarn

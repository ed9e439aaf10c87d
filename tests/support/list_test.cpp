#include "support/list.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <malloc.h>
#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/error.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/log_match.h"
#include "tests/support/uncommitted_list.h"

namespace {

// Owns a list for a test; push() and friends go through the address of the
// pointer as callers do.
class List {
 public:
  explicit List(int cbSize = 0, int sortMode = 0) : list_(QUELBListAlloc(cbSize)) {
    if (list_) list_->sortMode = sortMode;
  }
  List(std::initializer_list<const char *> items) : List() {
    for (const char *s : items) EXPECT_GE(QUELBListPush(&list_, s), 0) << s;
  }
  ~List() { QUELBListFree(list_); }
  List(const List &) = delete;
  List &operator=(const List &) = delete;

  QUELB_LIST *get() const { return list_; }
  QUELB_LIST **addr() { return &list_; }
  QUELB_LIST *operator->() const { return list_; }

  std::vector<std::string> items() const {
    std::vector<std::string> v;
    for (int i = 0; i < list_->nItem; ++i) v.emplace_back(QUELBListGet(list_, i));
    return v;
  }
  const char *block() const { return reinterpret_cast<const char *>(list_); }
  const char *end() const { return block() + list_->cbAlloc; }

 private:
  QUELB_LIST *list_;
};

using Items = std::vector<std::string>;
constexpr int kHeader = 32;  // four ints and two pointers
constexpr int kSlot = static_cast<int>(sizeof(char *));

// The fields of a list and the invariant that ties cbFree to the slots and
// top (valid while nothing has been removed).
void ExpectConsistent(const List &l) {
  EXPECT_EQ(l->empty, l.end() - 1);
  EXPECT_EQ(*l->empty, '\0');
  EXPECT_EQ(l->cbFree, l->top - (l.block() + kHeader + l->nItem * kSlot));
}

void ExpectError(int code, const char *file) {
  EXPECT_EQ(QUELBErrGet(), code);
  EXPECT_STREQ(QUELBErrFileText(), file);
}

TEST(ListLayout, HeaderEndsWhereTheItemsBegin) {
  EXPECT_EQ(offsetof(QUELB_LIST, cbAlloc), 0u);
  EXPECT_EQ(offsetof(QUELB_LIST, nItem), 4u);
  EXPECT_EQ(offsetof(QUELB_LIST, cbFree), 8u);
  EXPECT_EQ(offsetof(QUELB_LIST, sortMode), 12u);
  EXPECT_EQ(offsetof(QUELB_LIST, top), 16u);
  EXPECT_EQ(offsetof(QUELB_LIST, empty), 24u);
  EXPECT_EQ(offsetof(QUELB_LIST, items), static_cast<size_t>(kHeader));
}

TEST(ListAlloc, SizesAndEmptyState) {
  struct Case {
    int cbSize;
    int cbAlloc;
  } cases[] = {{0, 512},       {100, 512}, {511, 512}, {-7, 512},
               {INT_MIN, 512}, {512, 512}, {513, 513}, {1024, 1024}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cbSize);
    List l(c.cbSize);
    ASSERT_NE(l.get(), nullptr);
    EXPECT_EQ(l->cbAlloc, c.cbAlloc);
    EXPECT_EQ(l->nItem, 0);
    EXPECT_EQ(l->cbFree, c.cbAlloc - kHeader);
    EXPECT_EQ(l->sortMode, 0);
    EXPECT_EQ(l->top, l.end());
    ExpectConsistent(l);
  }
}

// 480 free bytes take exactly thirty 7-byte strings (7 + 1 + one pointer).
TEST(ListPush, FillsTheBlockThenDoublesOnTheThirtyFirst) {
  List l;
  QUELB_LIST *const first = l.get();
  char name[16];
  for (int i = 0; i < 30; ++i) {
    snprintf(name, sizeof name, "item%03d", i);
    ASSERT_EQ(QUELBListPush(l.addr(), name), i);
    EXPECT_EQ(l.get(), first) << "moved at push " << i;
  }
  EXPECT_EQ(l->cbFree, 0);
  EXPECT_EQ(l->cbAlloc, 512);
  // The first string's NUL is the shared empty byte.
  EXPECT_EQ(l->items[0] + 7, l->empty);
  EXPECT_EQ(l->top, l.block() + kHeader + 30 * kSlot);

  ASSERT_EQ(QUELBListPush(l.addr(), "item030"), 30);
  EXPECT_NE(l.get(), first);
  EXPECT_EQ(l->cbAlloc, 1024);
  EXPECT_EQ(l->nItem, 31);
  EXPECT_EQ(l->cbFree, 1024 - kHeader - 31 * 16);
  ExpectConsistent(l);
  for (int i = 0; i < 31; ++i) {
    snprintf(name, sizeof name, "item%03d", i);
    EXPECT_STREQ(QUELBListGet(l.get(), i), name);
    EXPECT_GE(l->items[i], l->top);
    EXPECT_LT(l->items[i], l.end());
  }
  EXPECT_EQ(l->items[0] + 7, l->empty);
}

// A string handed out by the list itself (an item, or one just removed,
// whose bytes stay in the block) can be stored again, also by the insert
// that grows the block and frees the old one. The allocator fills freed
// blocks with 0xA5 (glibc's M_PERTURB; the sanitizer build catches the read
// on its own), so a copy taken from the freed block shows in the text. The
// block is 2048 bytes, beyond the allocator's per-thread cache, whose blocks
// are not filled.
TEST(ListPush, StringFromTheListItselfSurvivesTheGrowth) {
  struct Case {
    const char *label;
    bool removed;
  } cases[] = {
      {"an item", false},
      {"a removed item", true},
  };
  char name[16];
  mallopt(M_PERTURB, 0xA5);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    List l(2048);
    // 2016 free bytes take exactly 126 7-byte strings (7 + 1 + one pointer).
    for (int i = 0; i < 126; ++i) {
      snprintf(name, sizeof name, "item%03d", i);
      ASSERT_EQ(QUELBListPush(l.addr(), name), i);
    }
    // The block is full (a removal gives back only its slot), so the push
    // below grows it; a removed string is not carried into the new block.
    const char *str = c.removed ? QUELBListRemove(l.get(), 5) : QUELBListGet(l.get(), 5);
    ASSERT_STREQ(str, "item005");
    ASSERT_EQ(l->cbFree, c.removed ? kSlot : 0);
    QUELB_LIST *const before = l.get();
    const int at = l->nItem;
    ASSERT_EQ(QUELBListPush(l.addr(), str), at);
    EXPECT_NE(l.get(), before);
    EXPECT_EQ(l->cbAlloc, 4096);
    EXPECT_STREQ(QUELBListGet(l.get(), at), "item005");
    ExpectConsistent(l);
  }
  mallopt(M_PERTURB, 0);
}

TEST(ListPush, OneStringLargerThanTheBlockGrowsSeveralTimes) {
  List l;
  std::string big(3000, 'x');
  ASSERT_EQ(QUELBListPush(l.addr(), "a"), 0);
  ASSERT_EQ(QUELBListPush(l.addr(), big.c_str()), 1);
  EXPECT_EQ(l->cbAlloc, 4096);
  EXPECT_EQ(l.items(), (Items{"a", big}));
  ExpectConsistent(l);
}

TEST(ListInsertAt, PlacesAndFillsGaps) {
  struct Case {
    const char *label;
    Items before;
    int index;
    const char *str;
    int result;
    Items after;
  } cases[] = {
      {"into empty at 0", {}, 0, "x", 0, {"x"}},
      {"into empty at 3", {}, 3, "x", 3, {"", "", "", "x"}},
      {"at the end", {"a", "b"}, 2, "x", 2, {"a", "b", "x"}},
      {"past the end", {"a"}, 2, "x", 2, {"a", "", "x"}},
      {"front", {"a", "b"}, 0, "x", 0, {"x", "a", "b"}},
      {"middle", {"a", "b", "c"}, 1, "x", 1, {"a", "x", "b", "c"}},
      {"empty string", {"a"}, 0, "", 0, {"", "a"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    List l;
    for (const auto &s : c.before) ASSERT_GE(QUELBListPush(l.addr(), s.c_str()), 0);
    const int freeBefore = l->cbFree;
    const int nBefore = l->nItem;
    const int slots = c.index < nBefore ? 1 : c.index - nBefore + 1;
    EXPECT_EQ(QUELBListInsertAt(l.addr(), c.index, c.str), c.result);
    EXPECT_EQ(l.items(), c.after);
    EXPECT_EQ(l->cbFree, freeBefore - static_cast<int>(strlen(c.str)) - 1 - slots * kSlot);
    ExpectConsistent(l);
  }
}

TEST(ListInsertAt, GapSlotsAreTheEmptyByteAndAreNeverFound) {
  List l;
  ASSERT_EQ(QUELBListInsertAt(l.addr(), 3, "x"), 3);
  EXPECT_EQ(l->nItem, 4);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(QUELBListGet(l.get(), i), l->empty);
  EXPECT_STREQ(QUELBListGet(l.get(), 3), "x");
  EXPECT_EQ(QUELBListFind(l.get(), ""), -1);
  EXPECT_EQ(QUELBListFind(l.get(), "x"), 3);
}

// An empty string that was stored is an item like any other and is found;
// a gap slot (filled by an insert beyond the end) never is. Stored first, an
// empty string would end at the block's last byte, the empty string that the
// gaps point to: it lies one byte lower, also after a growth, and only gaps
// point at the shared byte. A removed one leaves no trace among later gaps.
TEST(ListFind, EmptyStringsThatWereStoredAndGaps) {
  auto pushMany = [](List &l, int n) {
    char name[16];
    for (int i = 0; i < n; ++i) {
      snprintf(name, sizeof name, "item%03d", i);
      ASSERT_GE(QUELBListPush(l.addr(), name), 0);
    }
  };
  const std::string big(600, 'b');
  struct Case {
    const char *label;
    std::function<void(List &)> build;
    int found;    // QUELBListFind(list, "")
    int gaps;     // slots pointing at the shared empty byte
    int cbAlloc;  // the block's size afterwards
  } cases[] = {
      {"pushed alone", [](List &l) { ASSERT_EQ(QUELBListPush(l.addr(), ""), 0); }, 0, 0, 512},
      {"pushed first of three",
       [](List &l) {
         for (const char *s : {"", "a", ""}) ASSERT_GE(QUELBListPush(l.addr(), s), 0);
       },
       0, 0, 512},
      {"after gaps of its own insert",
       [](List &l) { ASSERT_EQ(QUELBListInsertAt(l.addr(), 2, ""), 2); }, 2, 2, 512},
      {"gaps only", [](List &l) { ASSERT_EQ(QUELBListInsertAt(l.addr(), 3, "x"), 3); }, -1, 3, 512},
      {"pushed, then gaps behind it",
       [](List &l) {
         ASSERT_EQ(QUELBListPush(l.addr(), ""), 0);
         ASSERT_EQ(QUELBListInsertAt(l.addr(), 3, "x"), 3);
       },
       0, 2, 512},
      {"pushed and removed, then gaps",
       [](List &l) {
         ASSERT_EQ(QUELBListPush(l.addr(), ""), 0);
         ASSERT_NE(QUELBListRemoveFirst(l.get()), nullptr);
         ASSERT_EQ(QUELBListInsertAt(l.addr(), 2, "x"), 2);
       },
       -1, 2, 512},
      {"pushed after a reset",
       [](List &l) {
         ASSERT_EQ(QUELBListPush(l.addr(), "a"), 0);
         QUELBListReset(l.get());
         ASSERT_EQ(QUELBListPush(l.addr(), ""), 0);
       },
       0, 0, 512},
      {"pushed first, then the block grows",
       [&pushMany](List &l) {
         ASSERT_EQ(QUELBListPush(l.addr(), ""), 0);
         pushMany(l, 40);
       },
       0, 0, 1024},
      {"copied first by a growth",
       [&big](List &l) {
         ASSERT_EQ(QUELBListPush(l.addr(), "a"), 0);
         ASSERT_EQ(QUELBListPushFront(l.addr(), ""), 0);
         ASSERT_EQ(QUELBListPush(l.addr(), big.c_str()), 2);
       },
       0, 0, 1024},
      // 55 gaps and no string left: the growth leaves the string area empty,
      // and the empty string is the first one stored into it.
      {"stored by the insert that grows a block of gaps",
       [](List &l) {
         ASSERT_EQ(QUELBListInsertAt(l.addr(), 55, "x"), 55);
         ASSERT_NE(QUELBListRemoveLast(l.get()), nullptr);
         ASSERT_EQ(QUELBListInsertAt(l.addr(), 60, ""), 60);
       },
       60, 60, 1024},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    List l;
    c.build(l);
    EXPECT_EQ(QUELBListFind(l.get(), ""), c.found);
    EXPECT_EQ(std::count(l->items, l->items + l->nItem, l->empty), c.gaps);
    EXPECT_EQ(l->cbAlloc, c.cbAlloc);
    ExpectConsistent(l);
  }

  // The empty string's byte and its NUL: two bytes and one slot.
  List l;
  ASSERT_EQ(QUELBListPush(l.addr(), ""), 0);
  EXPECT_EQ(l->items[0] + 1, l->empty);
  EXPECT_EQ(*l->items[0], '\0');
  EXPECT_EQ(l->cbFree, 512 - kHeader - 2 - kSlot);
  // Any later string lies below it, at the cost the string alone has.
  ASSERT_EQ(QUELBListPush(l.addr(), ""), 1);
  EXPECT_EQ(l->items[1] + 1, l->items[0]);
  EXPECT_EQ(l->cbFree, 512 - kHeader - 3 - 2 * kSlot);
}

TEST(ListInsertAt, BadArguments) {
  List l{"a"};
  QUELB_LIST *null = nullptr;
  struct Case {
    const char *label;
    QUELB_LIST **pp;
    int index;
    const char *str;
  } cases[] = {
      {"null ppList", nullptr, 0, "x"},          {"null list", &null, 0, "x"},
      {"null str", l.addr(), 0, nullptr},        {"negative index", l.addr(), -1, "x"},
      {"INT_MIN index", l.addr(), INT_MIN, "x"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    QUELBErrSet(0, nullptr, 0);
    EXPECT_EQ(QUELBListInsertAt(c.pp, c.index, c.str), -1);
    ExpectError(QUELB_ERR_BAD_ARG, "list_insert.c");
  }
  struct PushCase {
    const char *label;
    QUELB_LIST **pp;
    const char *str;
  } pushCases[] = {
      {"null ppList", nullptr, "x"}, {"null list", &null, "x"}, {"null str", l.addr(), nullptr}};
  for (const auto &c : pushCases) {
    SCOPED_TRACE(c.label);
    QUELBErrSet(0, nullptr, 0);
    EXPECT_EQ(QUELBListPush(c.pp, c.str), -1);
    ExpectError(QUELB_ERR_BAD_ARG, "list_insert.c");
    QUELBErrSet(0, nullptr, 0);
    EXPECT_EQ(QUELBListPushFront(c.pp, c.str), -1);
    ExpectError(QUELB_ERR_BAD_ARG, "list_insert.c");
  }
  EXPECT_EQ(l.items(), Items{"a"});
}

TEST(ListPushFront, Prepends) {
  List l;
  for (const char *s : {"c", "b", "a"}) ASSERT_EQ(QUELBListPushFront(l.addr(), s), 0);
  EXPECT_EQ(l.items(), (Items{"a", "b", "c"}));
}

// Slot indexes far beyond the end would need more than INT_MAX bytes of
// slots: the insert is refused and the list stays exactly as it was (no
// overflowing size, no growth, no slot written).
TEST(ListInsertAt, RefusesABlockPastIntMax) {
  struct Case {
    const char *label;
    int index;
  } cases[] = {
      {"INT_MAX", INT_MAX},
      {"slots alone pass INT_MAX", 300000000},
      {"slots just past INT_MAX", (INT_MAX - kHeader) / kSlot + 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    List l{"a", "b"};
    QUELB_LIST *const before = l.get();
    const int cbFree = l->cbFree;
    char *const top = l->top;
    QUELBErrSet(0, nullptr, 0);
    EXPECT_EQ(QUELBListInsertAt(l.addr(), c.index, "x"), -1);
    ExpectError(QUELB_ERR_OUT_OF_MEMORY, "list_insert.c");
    EXPECT_EQ(l.get(), before);
    EXPECT_EQ(l->cbAlloc, 512);
    EXPECT_EQ(l->cbFree, cbFree);
    EXPECT_EQ(l->top, top);
    EXPECT_EQ(l.items(), (Items{"a", "b"}));
  }
}

// A 1 GiB block (address space only) cannot double within INT_MAX bytes: an
// insert that needs more than its free space is refused before anything is
// allocated or written.
TEST(ListInsertAt, RefusesToDoubleAGigabyteBlock) {
  biglist::UncommittedList l(1 << 30);
  ASSERT_TRUE(l.ok()) << "no address space for a 1 GiB block: " << strerror(errno);
  ASSERT_EQ(QUELBListPush(l.addr(), "a"), 0);
  QUELB_LIST *const before = l.get();
  const int cbFree = l->cbFree;
  // "x" plus the slots up to index p costs 2 + (p - 1 + 1) * 8 bytes.
  const int p = (cbFree - 2) / kSlot + 1;
  QUELBErrSet(0, nullptr, 0);
  EXPECT_EQ(QUELBListInsertAt(l.addr(), p, "x"), -1);
  ExpectError(QUELB_ERR_OUT_OF_MEMORY, "list_insert.c");
  EXPECT_EQ(l.get(), before);
  EXPECT_EQ(l->cbFree, cbFree);
  EXPECT_EQ(l->nItem, 1);
  EXPECT_EQ(QUELBListExpand(l.get()), nullptr);
  ExpectError(QUELB_ERR_OUT_OF_MEMORY, "list_expand.c");
  EXPECT_EQ(l->nItem, 1);
  EXPECT_STREQ(QUELBListGet(l.get(), 0), "a");
}

TEST(ListGet, OutOfRange) {
  List l{"a", "b"};
  struct Case {
    const char *label;
    const QUELB_LIST *list;
    int index;
  } cases[] = {{"null list", nullptr, 0},
               {"negative", l.get(), -1},
               {"nItem", l.get(), 2},
               {"INT_MAX", l.get(), INT_MAX}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    QUELBErrSet(0, nullptr, 0);
    EXPECT_EQ(QUELBListGet(c.list, c.index), nullptr);
    ExpectError(QUELB_ERR_BAD_ARG, "list_get.c");
  }
  EXPECT_STREQ(QUELBListGet(l.get(), 1), "b");
}

TEST(ListRemove, Family) {
  enum Op { kAt, kFirst, kLast };
  struct Case {
    const char *label;
    Items before;
    Op op;
    int index;
    const char *removed;  // null: refused with 0x0D00
    Items after;
  } cases[] = {
      {"index 0", {"a", "b", "c"}, kAt, 0, "a", {"b", "c"}},
      {"middle", {"a", "b", "c"}, kAt, 1, "b", {"a", "c"}},
      {"last by index", {"a", "b", "c"}, kAt, 2, "c", {"a", "b"}},
      {"first", {"a", "b", "c"}, kFirst, 0, "a", {"b", "c"}},
      {"last", {"a", "b", "c"}, kLast, 0, "c", {"a", "b"}},
      {"only item", {"a"}, kLast, 0, "a", {}},
      {"index nItem", {"a", "b"}, kAt, 2, nullptr, {"a", "b"}},
      {"negative index", {"a", "b"}, kAt, -1, nullptr, {"a", "b"}},
      {"at on empty", {}, kAt, 0, nullptr, {}},
      {"first on empty", {}, kFirst, 0, nullptr, {}},
      {"last on empty", {}, kLast, 0, nullptr, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    List l;
    for (const auto &s : c.before) ASSERT_GE(QUELBListPush(l.addr(), s.c_str()), 0);
    const int cbFree = l->cbFree;
    char *const top = l->top;
    QUELBErrSet(0, nullptr, 0);
    const char *got = c.op == kAt      ? QUELBListRemove(l.get(), c.index)
                      : c.op == kFirst ? QUELBListRemoveFirst(l.get())
                                       : QUELBListRemoveLast(l.get());
    if (c.removed) {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.removed);
      // Only the slot comes back; the string stays where it was.
      EXPECT_EQ(l->cbFree, cbFree + kSlot);
      EXPECT_GE(got, l->top);
      EXPECT_LT(got, l.end());
    } else {
      EXPECT_EQ(got, nullptr);
      ExpectError(QUELB_ERR_BAD_ARG, "list_remove.c");
      EXPECT_EQ(l->cbFree, cbFree);
    }
    EXPECT_EQ(l->top, top);
    EXPECT_EQ(l.items(), c.after);
  }
  for (auto f :
       {+[] { return QUELBListRemoveFirst(nullptr); }, +[] { return QUELBListRemoveLast(nullptr); },
        +[] { return QUELBListRemove(nullptr, 0); }}) {
    QUELBErrSet(0, nullptr, 0);
    EXPECT_EQ(f(), nullptr);
    ExpectError(QUELB_ERR_BAD_ARG, "list_remove.c");
  }
}

// Removed strings keep their bytes until the block grows; the growth copies
// only the items still listed.
TEST(ListRemove, GrowthCompacts) {
  List l;
  std::string s100(100, 'r');
  for (int i = 0; i < 4; ++i) ASSERT_EQ(QUELBListPush(l.addr(), s100.c_str()), i);
  ASSERT_EQ(QUELBListPush(l.addr(), "keep"), 4);
  for (int i = 0; i < 4; ++i) ASSERT_NE(QUELBListRemoveFirst(l.get()), nullptr);
  EXPECT_EQ(l->cbFree, 480 - 4 * 101 - 5 - kSlot);  // the strings' bytes stay taken
  QUELB_LIST *const before = l.get();
  ASSERT_EQ(QUELBListPush(l.addr(), s100.c_str()), 1);
  EXPECT_NE(l.get(), before);
  EXPECT_EQ(l->cbAlloc, 1024);
  EXPECT_EQ(l->cbFree, 1024 - kHeader - (5 + kSlot) - (101 + kSlot));
  EXPECT_EQ(l.items(), (Items{"keep", s100}));
  ExpectConsistent(l);
}

TEST(ListExpand, DoublesKeepsGapsAndSortMode) {
  List l(600, QUELB_LIST_SORT_BYTES);
  ASSERT_EQ(QUELBListPush(l.addr(), "b"), 0);
  ASSERT_EQ(QUELBListPush(l.addr(), "a"), 0);
  l->sortMode = 0;
  ASSERT_EQ(QUELBListInsertAt(l.addr(), 4, "z"), 4);
  l->sortMode = 7;
  QUELB_LIST *grown = QUELBListExpand(l.get());
  ASSERT_NE(grown, nullptr);
  *l.addr() = grown;
  EXPECT_EQ(l->cbAlloc, 1200);
  EXPECT_EQ(l->sortMode, 7);
  EXPECT_EQ(l.items(), (Items{"a", "b", "", "", "z"}));
  EXPECT_EQ(l->items[2], l->empty);
  EXPECT_EQ(l->items[3], l->empty);
  EXPECT_EQ(l->items[0] + 1, l->empty);  // item 0 is copied highest
  ExpectConsistent(l);
}

TEST(ListReset, KeepsTheGrownBlockAndSortMode) {
  List l(512, QUELB_LIST_SORT_BYTES);
  std::string s(600, 'x');
  ASSERT_EQ(QUELBListPush(l.addr(), s.c_str()), 0);
  ASSERT_EQ(l->cbAlloc, 1024);
  QUELB_LIST *const grown = l.get();
  QUELBListReset(l.get());
  EXPECT_EQ(l.get(), grown);
  EXPECT_EQ(l->cbAlloc, 1024);
  EXPECT_EQ(l->nItem, 0);
  EXPECT_EQ(l->cbFree, 1024 - kHeader);
  EXPECT_EQ(l->top, l.end());
  EXPECT_EQ(l->sortMode, QUELB_LIST_SORT_BYTES);
  ExpectConsistent(l);
  QUELBListReset(nullptr);
  QUELBListFree(nullptr);
}

TEST(ListFind, Unsorted) {
  List l{"a", "b", "a"};
  struct Case {
    const char *str;
    int index;
  } cases[] = {{"a", 0}, {"b", 1}, {"c", -1}, {"", -1}, {"A", -1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.str);
    QUELBErrSet(QUELB_ERR_KEY_NOT_FOUND, "earlier.c", 1);
    EXPECT_EQ(QUELBListFind(l.get(), c.str), c.index);
    // Absent or found, nothing is recorded.
    ExpectError(QUELB_ERR_KEY_NOT_FOUND, "earlier.c");
  }
  QUELBErrSet(0, nullptr, 0);
  EXPECT_EQ(QUELBListFind(nullptr, "a"), -1);
  ExpectError(QUELB_ERR_BAD_ARG, "list_find.c");
  QUELBErrSet(0, nullptr, 0);
  EXPECT_EQ(QUELBListFind(l.get(), nullptr), -1);
  ExpectError(QUELB_ERR_BAD_ARG, "list_find.c");
}

TEST(ListSorted, ModesPlaceByOrderAndIgnoreTheIndex) {
  struct Case {
    const char *label;
    int sortMode;
    Items pushed;
    Items sorted;
  } cases[] = {
      {"bytes", QUELB_LIST_SORT_BYTES, {"c", "a", "b"}, {"a", "b", "c"}},
      {"bytes upper first", QUELB_LIST_SORT_BYTES, {"a", "B", "c"}, {"B", "a", "c"}},
      {"bytes duplicate", QUELB_LIST_SORT_BYTES, {"b", "a", "c", "b"}, {"a", "b", "b", "c"}},
      {"collation", QUELB_LIST_SORT_COLLATE, {"B", "c", "a"}, {"a", "B", "c"}},
      {"collation case-insensitive", QUELB_LIST_SORT_COLLATE, {"b", "A", "a"}, {"a", "A", "b"}},
      {"collation accents", QUELB_LIST_SORT_COLLATE, {"f", "é", "E"}, {"E", "é", "f"}},
      {"unknown mode is unsorted", 0x20, {"c", "a", "b"}, {"c", "a", "b"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    List l(0, c.sortMode);
    for (const auto &s : c.pushed) ASSERT_GE(QUELBListPush(l.addr(), s.c_str()), 0) << s;
    EXPECT_EQ(l.items(), c.sorted);
    EXPECT_EQ(l->sortMode, c.sortMode);
  }
}

TEST(ListSorted, InsertReturnsTheChosenSlot) {
  List l(0, QUELB_LIST_SORT_BYTES);
  EXPECT_EQ(QUELBListInsertAt(l.addr(), 7, "m"), 0);
  EXPECT_EQ(QUELBListInsertAt(l.addr(), 0, "z"), 1);
  EXPECT_EQ(QUELBListInsertAt(l.addr(), 5, "a"), 0);
  EXPECT_EQ(QUELBListPushFront(l.addr(), "n"), 2);
  EXPECT_EQ(l.items(), (Items{"a", "m", "n", "z"}));
  EXPECT_EQ(l->nItem, 4);  // no gap slots in a sorted list
}

TEST(ListSorted, FindBisects) {
  List l(0, QUELB_LIST_SORT_BYTES);
  for (const char *s : {"c", "a", "b", "b"}) ASSERT_GE(QUELBListPush(l.addr(), s), 0);
  struct Case {
    const char *str;
    std::vector<int> indexes;  // any of these
  } cases[] = {{"a", {0}}, {"b", {1, 2}}, {"c", {3}}, {"z", {-1}}, {"", {-1}}, {"aa", {-1}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.str);
    int got = QUELBListFind(l.get(), c.str);
    EXPECT_NE(std::find(c.indexes.begin(), c.indexes.end(), got), c.indexes.end()) << got;
  }
}

TEST(ListSorted, FindRefusesTheCollationMode) {
  List l(0, QUELB_LIST_SORT_COLLATE);
  ASSERT_EQ(QUELBListPush(l.addr(), "a"), 0);
  QUELBErrSet(0, nullptr, 0);
  EXPECT_EQ(QUELBListFind(l.get(), "a"), -1);
  ExpectError(QUELB_ERR_BAD_ARG, "list_find.c");
}

TEST(ListBSearch, ResultsAndComplements) {
  List l{"b", "d", "f"};
  struct Case {
    const char *str;
    int hi;
    int result;
  } cases[] = {{"a", 2, ~0}, {"b", 2, 0},  {"c", 2, ~1}, {"d", 2, 1},  {"e", 2, ~2},
               {"f", 2, 2},  {"g", 2, ~3}, {"f", 1, ~2}, {"a", -1, -1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.str);
    EXPECT_EQ(QUELBListBSearch(l.get(), c.hi, 0, c.str, 0), c.result);
  }
  // Bounds outside the slots in use stay inside them.
  EXPECT_EQ(QUELBListBSearch(l.get(), 10, 0, "g", 0), ~3);
  EXPECT_EQ(QUELBListBSearch(l.get(), 2, -5, "a", 0), ~0);
  EXPECT_EQ(QUELBListBSearch(nullptr, 2, 0, "a", 0), -1);
  EXPECT_EQ(QUELBListBSearch(l.get(), 2, 0, nullptr, 0), -1);
  // Invalid UTF-8 makes the collation fail: the search stops at once.
  EXPECT_EQ(QUELBListBSearch(l.get(), 2, 0, "\xff", 1), ~0);
}

TEST(ListDump2Str, JoinsIntoTheBuffer) {
  struct Case {
    const char *label;
    Items items;
    const char *sep;
    int cbBuf;
    int result;
    const char *text;  // buf afterwards
    int code;          // recorded on failure
  } cases[] = {
      {"fits", {"a", "bc"}, ",", 5, 4, "a,bc", 0},
      {"one byte short", {"a", "bc"}, ",", 4, -1, "a", QUELB_ERR_JOIN_SMALL},
      {"first item too long", {"abcd"}, "", 4, -1, "", QUELB_ERR_JOIN_SMALL},
      {"no separator", {"a", "b", "c"}, "", 4, 3, "abc", 0},
      {"long separator", {"a", "b"}, " -- ", 16, 6, "a -- b", 0},
      {"gap items", {"a", "", "b"}, "|", 8, 4, "a||b", 0},
      {"empty list", {}, ",", 1, 0, "", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    List l;
    for (const auto &s : c.items) ASSERT_GE(QUELBListPush(l.addr(), s.c_str()), 0);
    std::vector<char> buf(c.cbBuf + 8, '#');
    QUELBErrSet(0, nullptr, 0);
    EXPECT_EQ(QUELBListDump2Str(l.get(), c.sep, buf.data(), c.cbBuf), c.result);
    EXPECT_STREQ(buf.data(), c.text);
    for (int i = static_cast<int>(strlen(c.text)); i < c.cbBuf; ++i) EXPECT_EQ(buf[i], 0) << i;
    EXPECT_EQ(buf[c.cbBuf], '#');  // nothing past cbBuf
    if (c.code) ExpectError(c.code, "list_dump2str.c");
  }
}

// Bad arguments are refused and logged; the test runs in the sandbox
// appliance, whose "/dev/log" it reads.
TEST(ListDump2Str, BadArguments) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    List l{"a"};
    char buf[8];
    struct Case {
      const char *label;
      const QUELB_LIST *list;
      const char *sep;
      char *buf;
      int cbBuf;
    } cases[] = {
        {"null list", nullptr, ",", buf, 8},       {"null sep", l.get(), nullptr, buf, 8},
        {"null buf", l.get(), ",", nullptr, 8},    {"cbBuf 0", l.get(), ",", buf, 0},
        {"cbBuf negative", l.get(), ",", buf, -1},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.label);
      const size_t mark = sandbox::SyslogMark();
      QUELBErrSet(0, nullptr, 0);
      EXPECT_EQ(QUELBListDump2Str(c.list, c.sep, c.buf, c.cbBuf), -1);
      ExpectError(QUELB_ERR_BAD_ARG, "list_dump2str.c");
      const auto records = sandbox::SyslogSince(mark);
      ASSERT_EQ(records.size(), 1u) << logmatch::AllLogs();
      EXPECT_EQ(records[0].priority, LOG_USER | LOG_ERR);
      EXPECT_TRUE(logmatch::Matches(records[0].text, "list_dump2str.c:# Parameter error"))
          << records[0].text;
    }
    // A text that does not fit is no parameter error: nothing is logged.
    const size_t mark = sandbox::SyslogMark();
    EXPECT_EQ(QUELBListDump2Str(l.get(), ",", buf, 1), -1);
    ExpectError(QUELB_ERR_JOIN_SMALL, "list_dump2str.c");
    EXPECT_TRUE(sandbox::SyslogSince(mark).empty()) << logmatch::AllLogs();
  });
}

}  // namespace

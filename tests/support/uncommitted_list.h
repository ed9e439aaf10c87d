// A string list at the size where its block can no longer double within
// INT_MAX bytes, on any machine: the block is address space only, reserved
// without access (which takes no memory whatever the overcommit policy), but
// its first and last pages, which hold the header, the slots and the strings
// of a list with a few short items. A function that touched the rest would
// crash instead of passing.
//
// The block is laid out as list.h describes an empty list and is never
// handed to QUELBListFree: the object unmaps it.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include "support/list.h"

namespace biglist {

class UncommittedList {
 public:
  explicit UncommittedList(int cbAlloc = 1 << 30) : size_(static_cast<size_t>(cbAlloc)) {
    void *p = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return;
    base_ = static_cast<char *>(p);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (mprotect(base_, page, PROT_READ | PROT_WRITE) != 0 ||
        mprotect(base_ + size_ - page, page, PROT_READ | PROT_WRITE) != 0)
      return;
    auto *list = reinterpret_cast<QUELB_LIST *>(base_);
    list->cbAlloc = cbAlloc;
    list->nItem = 0;
    list->cbFree = cbAlloc - static_cast<int>(sizeof(QUELB_LIST));
    list->sortMode = QUELB_LIST_UNSORTED;
    list->top = base_ + size_;
    list->empty = base_ + size_ - 1;
    *list->empty = '\0';
    list_ = list;
  }
  ~UncommittedList() {
    if (base_) munmap(base_, size_);
  }
  UncommittedList(const UncommittedList &) = delete;
  UncommittedList &operator=(const UncommittedList &) = delete;

  // False when the address space could not be reserved.
  bool ok() const { return list_ != nullptr; }
  QUELB_LIST *get() const { return list_; }
  QUELB_LIST **addr() { return &list_; }
  QUELB_LIST *operator->() const { return list_; }

 private:
  size_t size_;
  char *base_ = nullptr;
  QUELB_LIST *list_ = nullptr;
};

}  // namespace biglist

/*
 * Checks the per-thread lock table that QUELBFileLockTableGet hands out. It tests when the table's
 * key exists at start-up, reading the linked init array straight from the ELF file to confirm the
 * initialiser order. It checks a fresh table's row contents and that each thread gets its own
 * table. It also checks what QUELBFileLockCloseAll and thread exit close, and that a forked child
 * sees every row closed and zeroed. Tests touching the main thread's table restore it, because
 * that table outlives each test.
 */
#include "support/lock.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/error.h"
#include "support/proc.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/proc_probe.h"

namespace {

using probe::ScratchDir;

// What the table looked like to code that runs before main: between the two
// library initialisers, and among the program's own constructors.
LOCK_TABLE_ENTRY *g_table_between_initialisers;
LOCK_TABLE_ENTRY *g_table_before_main;
int g_error_before_main = -1;

// Priority 115 places this among the prioritised constructors, so the table must already be
// obtainable there, not only once the unprioritised ones run.
__attribute__((constructor(115))) void BetweenInitialisers() {
  g_table_between_initialisers = QUELBFileLockTableGet();
}

__attribute__((constructor)) void BeforeMain() {
  // The error is cleared first, so the value read back shows whether fetching the table set an
  // error of its own.
  QUELBErrSet(0, nullptr, 0);
  g_table_before_main = QUELBFileLockTableGet();
  g_error_before_main = QUELBErrGet();
}

TEST(LockTable, KeyExistsBeforeMain) {
  EXPECT_NE(g_table_between_initialisers, nullptr);
  ASSERT_NE(g_table_before_main, nullptr);
  EXPECT_EQ(g_error_before_main, 0);
  // Both constructors ran on the main thread, so they must have been given the same table that the
  // test body sees.
  EXPECT_EQ(g_table_before_main, g_table_between_initialisers);
  EXPECT_EQ(QUELBFileLockTableGet(), g_table_before_main);
}

// The start-up initialisers as linked into an executable: the functions in
// the order its init array calls them.
std::vector<std::string> InitArrayFunctions(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> result;
  // Only 64-bit ELF is read; a short or unreadable file gives an empty list, which makes the
  // callers' ASSERT_NE fail.
  if (data.size() < sizeof(Elf64_Ehdr)) return result;
  auto *eh = reinterpret_cast<const Elf64_Ehdr *>(data.data());
  auto *sh = reinterpret_cast<const Elf64_Shdr *>(data.data() + eh->e_shoff);
  const Elf64_Shdr *init = nullptr, *symtab = nullptr, *rela = nullptr;
  for (int i = 0; i < eh->e_shnum; ++i) {
    if (sh[i].sh_type == SHT_INIT_ARRAY) init = &sh[i];
    if (sh[i].sh_type == SHT_SYMTAB) symtab = &sh[i];
    // Only the first SHT_RELA section is taken, while the last init array and symbol table found
    // win.
    if (sh[i].sh_type == SHT_RELA && !rela) rela = &sh[i];
  }
  // A stripped binary has no symbol table, so no names can be given and the list stays empty.
  if (!init || !symtab) return result;
  std::map<Elf64_Addr, std::string> names;
  const char *strtab = data.data() + sh[symtab->sh_link].sh_offset;
  auto *syms = reinterpret_cast<const Elf64_Sym *>(data.data() + symtab->sh_offset);
  for (size_t i = 0; i < symtab->sh_size / sizeof(Elf64_Sym); ++i) {
    // Only function symbols are kept, keyed by address; two functions at one address keep
    // whichever comes last.
    if (ELF64_ST_TYPE(syms[i].st_info) == STT_FUNC)
      names[syms[i].st_value] = strtab + syms[i].st_name;
  }
  // Relocated entries of a position-independent executable.
  std::map<Elf64_Addr, Elf64_Addr> relative;
  if (rela) {
    auto *r = reinterpret_cast<const Elf64_Rela *>(data.data() + rela->sh_offset);
    for (size_t i = 0; i < rela->sh_size / sizeof(Elf64_Rela); ++i) {
      // Each relative relocation maps a slot's address to the address it will hold once loaded.
      if (ELF64_R_TYPE(r[i].r_info) == R_X86_64_RELATIVE) relative[r[i].r_offset] = r[i].r_addend;
    }
  }
  auto *entries = reinterpret_cast<const Elf64_Addr *>(data.data() + init->sh_offset);
  for (size_t i = 0; i < init->sh_size / sizeof(Elf64_Addr); ++i) {
    Elf64_Addr target = entries[i];
    // The slot's own address is its index times eight past the section address. For example, slot
    // 2 of an array at 0x3d80 looks up 0x3d90, and a matching addend replaces the value stored in
    // the file.
    auto it = relative.find(init->sh_addr + i * sizeof(Elf64_Addr));
    if (it != relative.end()) target = it->second;
    // A target with no function symbol is recorded as "?" so that positions still line up with the
    // init array.
    result.push_back(names.count(target) ? names[target] : "?");
  }
  return result;
}

// This test program and the updater, read where the sandbox shows the build.
TEST(LockTable, InitialisersAreLinkedInOrder) {
  sandbox::Run(sandbox::Appliance(), [] {
    for (const char *path : {TEST_PROGRAM, UPDATER_BINARY}) {
      SCOPED_TRACE(path);
      std::vector<std::string> fns = InitArrayFunctions(path);
      auto lock = std::find(fns.begin(), fns.end(), "_Z16LockTableKeyInitv");
      auto pipes = std::find(fns.begin(), fns.end(), "_Z19PopenListAtforkInitv");
      // frame_dummy comes from the C run-time's own start-up object and
      // opens the constructors without a priority.
      auto unprioritised = std::find(fns.begin(), fns.end(), "frame_dummy");
      ASSERT_NE(lock, fns.end());
      ASSERT_NE(pipes, fns.end());
      ASSERT_NE(unprioritised, fns.end());
      // Position in the init array is call order, so the two named initialisers must run in this
      // order and before the first unprioritised constructor.
      EXPECT_LT(lock - fns.begin(), pipes - fns.begin());
      EXPECT_LT(pipes - fns.begin(), unprioritised - fns.begin());
    }
  });
}

TEST(LockTable, NewTableHoldsTheLockFiles) {
  static const std::pair<const char *, unsigned> kExpected[] = {
      {"/run/varksdk/lock/lock_varkinfo", 0x800},
      {"/run/varksdk/lock/lock_pw", 0x10},
      {"/run/varksdk/lock/lock_gr", 0x20},
      {"/run/varksdk/lock/lock_rc", 0x80},
      {"/run/varksdk/lock/lock_host", 0x100},
      {"/run/varksdk/lock/lock_smb", 0x40},
      {"/run/varksdk/lock/lock_exports", 0x200},
      {"/run/varksdk/lock/lock_nw", 0x400},
      {"/run/varksdk/lock/lock_apple", 0x1000},
      {"/run/varksdk/lock/lock_snmp", 0x2000},
      {"/run/varksdk/lock/lock_win", 0x4000},
      {"/run/varksdk/lock/lock_tapebkp", 0x8000},
      {"/run/varksdk/lock/lock_connect", 0x10000},
      {"/run/varksdk/lock/lock_usbidmap", 0x20000},
      {"/run/varksdk/lock/lock_duseruid", 0x40000},
      {"/run/varksdk/lock/lock_dusergid", 0x80000},
      {"/run/varksdk/lock/lock_fstab", 0x100000},
      {"/run/varksdk/lock/lock_hotswap", 0x200000},
      {"/run/varksdk/lock/lock_space", 0x400000},
      {"/run/varksdk/lock/lock_ttys1", 0x800000},
      {"/run/varksdk/lock/lock_srvmgr", 0x1000000},
      {"/run/varksdk/lock/lock_varkmount", 0x2000000},
      {"/run/varksdk/lock/lock_lunbkptask", 0x4000000},
      {"/run/varksdk/lock/lock_lunbkp_env", 0x8000000},
      {"/run/varksdk/lock/lock_pkg", 0x10000000},
      {"/run/varksdk/lock/lock_ftp_currlog", 0x20000000},
      {"/run/varksdk/lock/lock_sshd_refernce", 0x40000000},
      {"/run/varksdk/lock/lock_sftp_currlog", 0x80000000},
  };
  // A fresh table, in a thread of its own.
  std::thread([] {
    LOCK_TABLE_ENTRY *t = QUELBFileLockTableGet();
    ASSERT_NE(t, nullptr);
    unsigned seen = 0;
    for (int i = 0; i < QUELB_LOCK_TABLE_ROWS; ++i) {
      SCOPED_TRACE(i);
      EXPECT_STREQ(t[i].path, kExpected[i].first);
      const unsigned mask = static_cast<unsigned>(t[i].mask);
      EXPECT_EQ(mask, kExpected[i].second);
      // Zero for a power of two or zero. For example, 0x10 & 0x0F is 0; the exact expected value
      // above rules out zero.
      EXPECT_EQ(mask & (mask - 1), 0u);
      // No bit is shared with an earlier row, so the masks are pairwise distinct.
      EXPECT_EQ(seen & mask, 0u);
      seen |= mask;
      EXPECT_EQ(t[i].fp, nullptr);
      EXPECT_EQ(t[i].count1, 0);
      EXPECT_EQ(t[i].count2, 0);
    }
    // None of the rows uses the four lowest bits.
    EXPECT_EQ(seen & 0xFu, 0u);
    // The row after the last is an end marker with an empty path, mask 0 and no stream.
    EXPECT_STREQ(t[QUELB_LOCK_TABLE_ROWS].path, "");
    EXPECT_EQ(t[QUELB_LOCK_TABLE_ROWS].mask, 0);
    EXPECT_EQ(t[QUELB_LOCK_TABLE_ROWS].fp, nullptr);
  }).join();
}

TEST(LockTable, OneTablePerThread) {
  LOCK_TABLE_ENTRY *mine = QUELBFileLockTableGet();
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(QUELBFileLockTableGet(), mine);
  LOCK_TABLE_ENTRY *other = nullptr;
  std::thread([&] {
    // A thread without a table gets one from the close as well.
    EXPECT_EQ(QUELBFileLockCloseAll(), 0);
    other = QUELBFileLockTableGet();
    EXPECT_EQ(QUELBFileLockTableGet(), other);
  }).join();
  EXPECT_NE(other, nullptr);
  EXPECT_NE(other, mine);
}

// F_GETFD fails with EBADF once the descriptor is closed.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(LockTable, CloseAllClosesStreamsAndKeepsTheSecondCounter) {
  ScratchDir dir;
  std::thread([&] {
    LOCK_TABLE_ENTRY *t = QUELBFileLockTableGet();
    ASSERT_NE(t, nullptr);
    t[3].fp = fopen((dir / "a").c_str(), "we");
    t[3].count1 = 2;
    t[3].count2 = 3;
    t[27].fp = fopen((dir / "b").c_str(), "we");
    t[27].count1 = 1;
    const int fd3 = fileno(t[3].fp), fd27 = fileno(t[27].fp);
    EXPECT_EQ(QUELBFileLockCloseAll(), 0);
    EXPECT_EQ(t[3].fp, nullptr);
    EXPECT_EQ(t[3].count1, 0);
    // Closing resets the first counter but leaves the second one as it was.
    EXPECT_EQ(t[3].count2, 3);
    EXPECT_EQ(t[27].fp, nullptr);
    EXPECT_EQ(t[27].count1, 0);
    EXPECT_FALSE(IsOpen(fd3));
    EXPECT_FALSE(IsOpen(fd27));
  }).join();
}

TEST(LockTable, CloseAllReportsAFailedCloseAndGoesOn) {
  std::thread([] {
    LOCK_TABLE_ENTRY *t = QUELBFileLockTableGet();
    ASSERT_NE(t, nullptr);
    // Buffered data that cannot be written makes the close fail.
    t[1].fp = fopen("/dev/full", "we");
    // The text only sits in the stream's buffer, and its flush to /dev/full fails during the
    // close.
    fputs("pending", t[1].fp);
    t[2].fp = fopen("/dev/null", "re");
    const int fd2 = fileno(t[2].fp);
    // The failure is reported only after the remaining rows are closed as well, and the failed
    // row's stream is still cleared.
    EXPECT_EQ(QUELBFileLockCloseAll(), -1);
    EXPECT_EQ(t[1].fp, nullptr);
    EXPECT_EQ(t[2].fp, nullptr);
    EXPECT_FALSE(IsOpen(fd2));
  }).join();
}

TEST(LockTable, ForkedChildFindsEverythingClosedAndZero) {
  ScratchDir dir;
  LOCK_TABLE_ENTRY *t = QUELBFileLockTableGet();
  ASSERT_NE(t, nullptr);
  t[0].fp = fopen((dir / "lock").c_str(), "we");
  t[0].count1 = 2;
  t[0].count2 = 3;
  t[27].count2 = 5;
  const int fd = fileno(t[0].fp);
  for (bool library_fork : {false, true}) {
    SCOPED_TRACE(library_fork ? "QUELBProcFork" : "fork");
    pid_t pid = library_fork ? QUELBProcFork(0) : fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child keeps the table at the same address, but every row has been emptied in it.
      bool ok = t[0].fp == nullptr && !IsOpen(fd) && QUELBFileLockTableGet() == t;
      for (int i = 0; i < QUELB_LOCK_TABLE_ROWS; ++i)
        ok = ok && t[i].fp == nullptr && t[i].count1 == 0 && t[i].count2 == 0;
      _exit(ok ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
  }
  // The parent's table is untouched.
  EXPECT_NE(t[0].fp, nullptr);
  EXPECT_TRUE(IsOpen(fd));
  EXPECT_EQ(t[0].count1, 2);
  EXPECT_EQ(t[0].count2, 3);
  EXPECT_EQ(t[27].count2, 5);
  // The main thread's table persists into later tests, so row 0 is closed and reset to a fresh
  // state, with its path and mask kept.
  fclose(t[0].fp);
  t[0] = LOCK_TABLE_ENTRY{nullptr, t[0].path, t[0].mask, 0, 0};
  t[27].count2 = 0;
}

TEST(LockTable, ThreadEndClosesItsLockFiles) {
  ScratchDir dir;
  int fd = -1;
  std::thread([&] {
    LOCK_TABLE_ENTRY *t = QUELBFileLockTableGet();
    ASSERT_NE(t, nullptr);
    t[10].fp = fopen((dir / "lock").c_str(), "we");
    fd = fileno(t[10].fp);
  }).join();
  ASSERT_GE(fd, 0);
  // The thread's exit must have closed the stream it left in its table.
  EXPECT_FALSE(IsOpen(fd));
}

}  // namespace

// Builds the appliance inside a private mount namespace: scratch tmpfs,
// overlay root, fresh kernel and tmpfs mounts, loop devices, then the overlay
// is made the root (the host's root detached) and the declared files laid out.
#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "support/internal/unique.h"
#include "tests/sandbox/internal.h"

namespace sandbox::internal {
namespace {

struct DefaultStandin {
  const char *path;
  const char *name;  // program under STANDINS_DIR
};
constexpr DefaultStandin kDefaultStandins[] = {
    {"/usr/bin/cksum", "cksum"},
    {"/sbin/sfdisk", "sfdisk"},
    {"/sbin/insmod", "insmod"},
    {"/sbin/rmmod", "rmmod"},
};
// Programs that must never reach the host kernel from a test.
constexpr const char *kRefusedPrograms[] = {
    "/sbin/modprobe", "/sbin/reboot", "/sbin/halt", "/sbin/poweroff", "/sbin/shutdown",
};

using quelb::UniqueFd;

// The scratch tmpfs is mounted over this host directory in the private
// namespace only; the host's own directory is never written.
constexpr char kScratch[] = "/run";
constexpr char kRoot[] = "/run/root";

// Kernel values kept readable under the tmpfs that covers /proc/sys/kernel.
constexpr const char *kKernelCopies[] = {
    "osrelease",   "ostype",       "version",     "hostname",    "domainname",
    "pid_max",     "cap_last_cap", "ngroups_max", "threads-max", "randomize_va_space",
    "overflowuid", "overflowgid",
};

bool Mount(const std::string &source, const std::string &target, const char *type,
           unsigned long flags, const std::string &data, std::string *err) {
  if (::mount(source.c_str(), target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) !=
      0) {
    *err = Errno("mount " + std::string(type ? type : "") + " " + source + " on " + target);
    return false;
  }
  return true;
}

bool MountTmpfs(const std::string &target, const std::string &data, std::string *err) {
  return MakeDirs(target, 0755, err) && Mount("tmpfs", target, "tmpfs", MS_NOSUID, data, err);
}

bool MakeNode(const std::string &path, mode_t type_mode, unsigned major, unsigned minor,
              std::string *err) {
  if (!MakeDirs(Dirname(path), 0755, err)) return false;
  ::unlink(path.c_str());
  if (::mknod(path.c_str(), type_mode, makedev(major, minor)) != 0 ||
      ::chmod(path.c_str(), type_mode & 07777) != 0) {
    *err = Errno("mknod " + path);
    return false;
  }
  return true;
}

// What the appliance shows of the host, read-only, at directories of the
// sandbox's own: the build tree (the updater, the stand-ins, the sandbox's
// programs and the test programs) and the source tree.
struct TreeBind {
  const char *host;
  const char *inside;
};
constexpr TreeBind kTreeBinds[] = {
    {HOST_BINARY_DIR, PROJECT_BINARY_DIR},
    {HOST_SOURCE_DIR, PROJECT_SOURCE_DIR},
};

// Same file on the same mount.
bool SamePlace(const char *a, const char *b, bool *same, std::string *err) {
  struct statx x, y;
  if (::statx(AT_FDCWD, a, 0, STATX_INO | STATX_MNT_ID, &x) != 0 ||
      ::statx(AT_FDCWD, b, 0, STATX_INO | STATX_MNT_ID, &y) != 0) {
    *err = Errno("statx");
    return false;
  }
  *same = x.stx_mnt_id == y.stx_mnt_id && x.stx_ino == y.stx_ino &&
          x.stx_dev_major == y.stx_dev_major && x.stx_dev_minor == y.stx_dev_minor;
  return true;
}

// Makes the top of this mount namespace the process's root and working
// directory. In a chroot (a package builder's) the root is a directory of a
// file system of the host: it may not be a mount point, whatever hangs below
// it can still climb out of it with "..", and the mounts above it are
// neither made private nor detached with it. `inner` is any directory below
// the root: the root moves there, so that the working directory lies outside
// it and ".." climbs through every mount up to the namespace's top.
bool EnterNamespaceTop(const char *inner, std::string *err) {
  if (::chdir("/") != 0 || ::chroot(inner) != 0) {
    *err = Errno(std::string("chroot ") + inner);
    return false;
  }
  for (int step = 0; step < 4096; ++step) {
    bool top = false;
    if (!SamePlace(".", "..", &top, err)) return false;
    if (top) {
      if (::chroot(".") != 0 || ::chdir("/") != 0) {
        *err = Errno("chroot to the mount namespace's top");
        return false;
      }
      return true;
    }
    if (::chdir("..") != 0) {
      *err = Errno("chdir ..");
      return false;
    }
  }
  *err = "the mount namespace's top is not reached with \"..\"";
  return false;
}

// Takes a free loop device for the bytes [offset, offset + size) of the
// image (size 0: the rest of the image) and sets it to clear itself when its
// last user goes. Other processes take loop devices at the same time: a
// device taken between LOOP_CTL_GET_FREE and LOOP_CONFIGURE is busy, and the
// search starts again.
bool AttachLoop(int control, int image_fd, const std::string &name, uint64_t offset, uint64_t size,
                Loop *loop, std::string *err) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int number = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) {
      *err = Errno("LOOP_CTL_GET_FREE");
      return false;
    }
    std::string dev;
    unsigned major = 0, minor = 0;
    if (!ReadAll("/sys/block/loop" + std::to_string(number) + "/dev", &dev) ||
        sscanf(dev.c_str(), "%u:%u", &major, &minor) != 2) {
      continue;  // removed again meanwhile
    }
    std::string node = std::string(kScratch) + "/loop" + std::to_string(number);
    if (!MakeNode(node, S_IFBLK | 0600, major, minor, err)) return false;
    UniqueFd fd(::open(node.c_str(), O_RDWR | O_CLOEXEC));
    ::unlink(node.c_str());
    if (!fd) {
      if (errno == ENXIO || errno == ENOENT) continue;
      *err = Errno("open loop device " + std::to_string(number));
      return false;
    }
    struct loop_config config = {};
    config.fd = static_cast<__u32>(image_fd);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    config.info.lo_offset = offset;
    config.info.lo_sizelimit = size;
    snprintf(reinterpret_cast<char *>(config.info.lo_file_name), LO_NAME_SIZE, "%s", name.c_str());
    if (::ioctl(fd.get(), LOOP_CONFIGURE, &config) == 0) {
      loop->number = number;
      loop->fd = fd.release();
      loop->major = major;
      loop->minor = minor;
      return true;
    }
    if (errno != EBUSY) {
      *err = Errno("LOOP_CONFIGURE on loop" + std::to_string(number));
      return false;
    }
  }
  *err = "no free loop device after 200 attempts";
  return false;
}

// An image file of exactly `size` bytes in the scratch area, formatted with
// mke2fs unless fs_type is empty, filled from `files`.
bool MakeImage(const std::string &path, uint64_t size, const std::string &fs_type,
               const std::vector<File> &files, const std::string &stage, std::string *err) {
  {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
      *err = Errno("create image " + path);
      return false;
    }
  }
  if (fs_type.empty()) return true;
  std::vector<std::string> argv = {"/sbin/mke2fs",  "-q", "-F", "-t", fs_type, "-m", "0", "-E",
                                   "root_owner=0:0"};
  if (!files.empty()) {
    if (!MakeDirs(stage, 0755, err)) return false;
    for (const File &f : files) {
      std::string rel = f.path;
      while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
      if (!PutFile(stage + "/" + rel, f.content, f.mode, false, err)) return false;
    }
    argv.push_back("-d");
    argv.push_back(stage);
  }
  argv.push_back(path);
  std::string out;
  int status = Spawn(argv, &out);
  if (status != 0) {
    *err = "mke2fs for " + path + " failed (wait status " + std::to_string(status) + "): " + out;
    return false;
  }
  if (!files.empty()) RemoveTree(stage, err);
  return true;
}

bool MakeDev(const std::string &dev, std::string *err) {
  struct Node {
    const char *name;
    unsigned major, minor;
  };
  static const Node kNodes[] = {{"null", 1, 3},   {"zero", 1, 5},    {"full", 1, 7},
                                {"random", 1, 8}, {"urandom", 1, 9}, {"tty", 5, 0}};
  for (const Node &n : kNodes) {
    if (!MakeNode(dev + "/" + n.name, S_IFCHR | 0666, n.major, n.minor, err)) return false;
  }
  struct Link {
    const char *name, *target;
  };
  static const Link kLinks[] = {{"fd", "/proc/self/fd"},
                                {"stdin", "/proc/self/fd/0"},
                                {"stdout", "/proc/self/fd/1"},
                                {"stderr", "/proc/self/fd/2"}};
  for (const Link &l : kLinks) {
    if (::symlink(l.target, (dev + "/" + l.name).c_str()) != 0) {
      *err = Errno("symlink /dev/" + std::string(l.name));
      return false;
    }
  }
  return MakeDirs(dev + "/shm", 01777, err);
}

bool MakeKernelFiles(const Appliance &a, std::string *err) {
  std::string kernel = std::string(kRoot) + "/proc/sys/kernel";
  std::vector<std::pair<std::string, std::string>> copies;
  for (const char *name : kKernelCopies) {
    std::string value;
    if (ReadAll(kernel + "/" + name, &value)) copies.emplace_back(name, value);
  }
  if (!Mount("tmpfs", kernel, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0555", err)) {
    return false;
  }
  for (const auto &c : copies) {
    if (!PutFile(kernel + "/" + c.first, c.second, 0444, false, err)) return false;
  }
  if (a.install_flag &&
      !PutFile(kernel + "/vark_install_flag", *a.install_flag, 0644, false, err)) {
    return false;
  }
  if (a.hw_version && !PutFile(kernel + "/vark_hw_version", *a.hw_version, 0444, false, err)) {
    return false;
  }
  return true;
}

// The flash image, filled, in the new root's /run (so that the body reaches
// it), with a loop device over each flash partition's bytes.
bool MakeFlash(const Flash &flash, const std::string &root, const std::string &tag, int control,
               void (*on_loop)(int number), Layout *layout, std::vector<Loop> *loops,
               std::string *err) {
  std::string dir = root + kFlashDir;
  std::string name = "updater-sandbox-" + tag + "-flash.img";
  if (!MakeDirs(dir, 0700, err) ||
      !MakeImage(dir + "/" + name, flash.size_bytes, "", {}, "", err)) {
    return false;
  }
  UniqueFd fd(::open((dir + "/" + name).c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) {
    *err = Errno("open the flash image");
    return false;
  }
  if (flash.fill != 0) {
    std::string block(1 << 16, static_cast<char>(flash.fill));
    for (uint64_t at = 0; at < flash.size_bytes; at += block.size()) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), flash.size_bytes - at));
      if (::pwrite(fd.get(), block.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
        *err = Errno("fill the flash image");
        return false;
      }
    }
  }
  for (const FlashPartition &p : flash.partitions) {
    // An empty partition is a window at the image's end: nothing is left there.
    uint64_t offset = p.size == 0 ? flash.size_bytes : p.offset;
    Loop loop;
    if (!AttachLoop(control, fd.get(), name, offset, p.size, &loop, err)) return false;
    layout->loops.push_back(loop);
    loops->push_back(loop);
    on_loop(loop.number);
  }
  return true;
}

bool LayOut(const Appliance &a, const std::vector<Loop> &partition_loops,
            const std::vector<Loop> &volume_loops, const std::vector<Loop> &flash_loops,
            Layout *layout, std::string *err) {
  for (const std::string &path : a.removed) {
    if (!RemoveTree(path, err)) return false;
  }
  if (a.installer) {
    if (!RemoveTree("/initrd", err)) return false;
  } else if (!MakeDirs("/initrd", 0755, err)) {
    return false;
  }
  for (const Loop &l : layout->loops) {
    if (!MakeNode("/dev/loop" + std::to_string(l.number), S_IFBLK | 0660, l.major, l.minor, err)) {
      return false;
    }
  }
  size_t ext = 0;
  for (const Volume &v : a.volumes) {
    if (!MakeDirs(v.mount_point, 0755, err)) return false;
    if (v.type == FsType::kTmpfs) {
      std::string source = v.device.empty() ? "tmpfs" : v.device;
      if (!Mount(source, v.mount_point, "tmpfs", MS_NOSUID | MS_NODEV,
                 "size=" + std::to_string(v.size_bytes) + ",mode=0755", err)) {
        return false;
      }
      continue;
    }
    const Loop &l = volume_loops[ext++];
    std::string node = "/dev/loop" + std::to_string(l.number);
    if (!v.device.empty()) {
      node = v.device;
      if (!MakeNode(node, S_IFBLK | 0660, l.major, l.minor, err)) return false;
    }
    const char *type = v.type == FsType::kExt4 ? "ext4" : "ext2";
    if (!Mount(node, v.mount_point, type, MS_NOSUID | MS_NODEV, "", err)) return false;
    layout->loop_mounts.push_back(v.mount_point);
  }
  for (const Dir &d : a.dirs) {
    if (!MakeDirs(d.path, d.mode, err)) return false;
    if (::chmod(d.path.c_str(), d.mode) != 0) {
      *err = Errno("chmod " + d.path);
      return false;
    }
  }
  // Appliance programs that this machine lacks or that would act on the
  // host (kernel modules, power): stand-ins unless the case removes the path
  // or puts its own program there (later steps overwrite these).
  for (const auto &p : kDefaultStandins) {
    if (std::find(a.removed.begin(), a.removed.end(), p.path) != a.removed.end()) continue;
    if (!CopyFile(std::string(STANDINS_DIR) + "/" + p.name, p.path, 0755, err)) return false;
  }
  for (const char *path : kRefusedPrograms) {
    if (std::find(a.removed.begin(), a.removed.end(), path) != a.removed.end()) continue;
    struct stat st;
    if (::lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(path);
    if (!PutFile(path, "#!/bin/sh\necho \"$0: not run in the sandbox\" >&2\nexit 1\n", 0755, false,
                 err)) {
      return false;
    }
  }
  std::vector<std::string> written;
  for (const File &f : a.files) {
    struct stat st;
    if (::lstat(f.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(f.path.c_str());
    if (!PutFile(f.path, f.content, f.mode, false, err)) return false;
    written.push_back(f.path);
  }
  for (const KeyFile &k : a.key_files) {
    std::string text;
    for (const auto &kv : k.keys) text += kv.first + "=\"" + kv.second + "\"\n";
    bool append = std::find(written.begin(), written.end(), k.path) != written.end();
    if (!PutFile(k.path, text, 0644, append, err)) return false;
  }
  for (const Copy &c : a.copies) {
    if (!CopyFile(c.source, c.path, c.mode, err)) return false;
  }
  for (const Symlink &s : a.symlinks) {
    if (!MakeDirs(Dirname(s.path), 0755, err)) return false;
    ::unlink(s.path.c_str());
    if (::symlink(s.target.c_str(), s.path.c_str()) != 0) {
      *err = Errno("symlink " + s.path);
      return false;
    }
  }
  for (const Fifo &f : a.fifos) {
    if (!MakeDirs(Dirname(f.path), 0755, err)) return false;
    ::unlink(f.path.c_str());
    if (::mkfifo(f.path.c_str(), f.mode) != 0 || ::chmod(f.path.c_str(), f.mode) != 0) {
      *err = Errno("mkfifo " + f.path);
      return false;
    }
  }
  for (size_t i = 0; i < a.partitions.size(); ++i) {
    const Loop &l = partition_loops[i];
    if (!MakeNode(a.partitions[i].device, S_IFBLK | 0660, l.major, l.minor, err)) return false;
  }
  for (size_t i = 0; i < flash_loops.size(); ++i) {
    const Loop &l = flash_loops[i];
    if (!MakeNode(a.flash->partitions[i].device, S_IFBLK | 0660, l.major, l.minor, err)) {
      return false;
    }
  }
  for (const Volume &v : a.volumes) {
    if (v.read_only && !Mount("", v.mount_point, nullptr,
                              MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, "", err)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool BuildAppliance(const Appliance &a, const std::string &tag, void (*on_loop)(int number),
                    Layout *layout, std::string *err) {
  for (const Volume &v : a.volumes) {
    if (v.mount_point.empty() || v.mount_point[0] != '/' || v.size_bytes == 0) {
      *err = "volume needs an absolute mount point and a size";
      return false;
    }
    if (v.type == FsType::kTmpfs && v.size_bytes % 4096 != 0) {
      *err = "tmpfs volume " + v.mount_point + ": size must be a multiple of 4096";
      return false;
    }
  }
  for (const Partition &p : a.partitions) {
    if (p.device.empty() || p.device[0] != '/' || p.size_bytes == 0) {
      *err = "partition needs an absolute device path and a size";
      return false;
    }
  }
  if (a.flash) {
    for (const FlashPartition &p : a.flash->partitions) {
      if (p.device.empty() || p.device[0] != '/' || p.offset > a.flash->size_bytes ||
          p.size > a.flash->size_bytes - p.offset) {
        *err = "flash partition needs an absolute device path and to lie within the flash";
        return false;
      }
    }
  }

  // Everything the new root needs from the host is opened before the scratch
  // tmpfs covers its directory.
  std::vector<std::pair<std::string, UniqueFd>> binds;
  for (const TreeBind &b : kTreeBinds) {
    UniqueFd fd(::open(b.host, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
      *err = Errno(std::string("open ") + b.host);
      return false;
    }
    binds.emplace_back(b.inside, std::move(fd));
  }
  bool need_loops = !a.partitions.empty() || (a.flash && !a.flash->partitions.empty()) ||
                    std::any_of(a.volumes.begin(), a.volumes.end(),
                                [](const Volume &v) { return v.type != FsType::kTmpfs; });
  UniqueFd control;
  if (need_loops) {
    control.reset(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control) {
      *err = Errno("open /dev/loop-control (loop devices are needed)");
      return false;
    }
  }

  if (!Mount("tmpfs", kScratch, "tmpfs", MS_NOSUID, "mode=0700", err)) return false;
  std::string scratch = kScratch;
  for (const char *d : {"/upper", "/work", "/root", "/images"}) {
    if (!MakeDirs(scratch + d, 0755, err)) return false;
  }
  if (!Mount("overlay", kRoot, "overlay", 0,
             "lowerdir=/,upperdir=" + scratch + "/upper,workdir=" + scratch + "/work", err)) {
    return false;
  }
  std::string root = kRoot;
  if (!Mount("proc", root + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "", err) ||
      !Mount("sysfs", root + "/sys", "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "",
             err) ||
      !MakeKernelFiles(a, err) || !MountTmpfs(root + "/tmp", "mode=1777", err) ||
      !MountTmpfs(root + "/var/log", "mode=0755", err) ||
      !MountTmpfs(root + "/run", "mode=0755", err) ||
      !MountTmpfs(root + "/dev", "mode=0755,size=65536k", err) || !MakeDev(root + "/dev", err)) {
    return false;
  }
  for (auto &b : binds) {
    std::string target = root + b.first;
    if (!MakeDirs(target, 0755, err)) return false;
    std::string source = "/proc/self/fd/" + std::to_string(b.second.get());
    if (!Mount(source, target, nullptr, MS_BIND | MS_REC, "", err)) return false;
    struct mount_attr attr = {};
    attr.attr_set = MOUNT_ATTR_RDONLY;
    if (::mount_setattr(AT_FDCWD, target.c_str(), AT_RECURSIVE, &attr, sizeof attr) != 0) {
      *err = Errno("make " + b.first + " read-only");
      return false;
    }
  }

  // Loop images live in the scratch tmpfs, which nothing outside this
  // namespace can reach.
  std::vector<Loop> partition_loops, volume_loops;
  auto take = [&](const std::string &kind, size_t i, uint64_t size, const std::string &fs,
                  const std::vector<File> &files, std::vector<Loop> *into) {
    std::string name = "updater-sandbox-" + tag + "-" + kind + std::to_string(i) + ".img";
    std::string image = scratch + "/images/" + name;
    if (!MakeImage(image, size, fs, files, scratch + "/stage", err)) return false;
    UniqueFd fd(::open(image.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) {
      *err = Errno("open " + image);
      return false;
    }
    Loop loop;
    if (!AttachLoop(control.get(), fd.get(), name, 0, 0, &loop, err)) return false;
    layout->loops.push_back(loop);
    into->push_back(loop);
    on_loop(loop.number);
    return true;
  };
  for (size_t i = 0; i < a.partitions.size(); ++i) {
    const Partition &p = a.partitions[i];
    if (!take("part", i, p.size_bytes, p.formatted ? "ext2" : "", p.files, &partition_loops)) {
      return false;
    }
  }
  for (size_t i = 0; i < a.volumes.size(); ++i) {
    const Volume &v = a.volumes[i];
    if (v.type == FsType::kTmpfs) continue;
    if (!take("vol", i, v.size_bytes, v.type == FsType::kExt4 ? "ext4" : "ext2", {},
              &volume_loops)) {
      return false;
    }
  }
  std::vector<Loop> flash_loops;
  if (a.flash &&
      !MakeFlash(*a.flash, root, tag, control.get(), on_loop, layout, &flash_loops, err)) {
    return false;
  }

  // The overlay becomes the namespace's root and the host's root is
  // detached from it (not a chroot, which a program that chroots again
  // without changing directory leaves with ".."): nothing run inside can
  // name a path of the host's file system any more. It takes the place of
  // the namespace's top, not of a chroot's root, which hangs inside a file
  // system of the host.
  UniqueFd new_root(::open(kRoot, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!new_root) {
    *err = Errno(std::string("open ") + kRoot);
    return false;
  }
  if (!EnterNamespaceTop(kRoot, err)) return false;
  if (::fchdir(new_root.get()) != 0 || ::syscall(SYS_pivot_root, ".", ".") != 0) {
    *err = Errno("make the appliance the root (pivot_root)");
    return false;
  }
  if (::umount2(".", MNT_DETACH) != 0 || ::chdir("/") != 0) {
    *err = Errno("detach the host's root");
    return false;
  }
  ::umask(022);
  return LayOut(a, partition_loops, volume_loops, flash_loops, layout, err);
}

void ReleaseAppliance(Layout *layout) {
  for (auto it = layout->loop_mounts.rbegin(); it != layout->loop_mounts.rend(); ++it) {
    ::umount2(it->c_str(), MNT_DETACH);
  }
  for (Loop &l : layout->loops) {
    if (l.fd >= 0) {
      ::ioctl(l.fd, LOOP_CLR_FD, 0);
      ::close(l.fd);
      l.fd = -1;
    }
  }
}

}  // namespace sandbox::internal

namespace sandbox {

bool MakeMountsPrivate(std::string *err) {
  using internal::Errno;
  quelb::UniqueFd base(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!base) {
    *err = Errno("open /");
    return false;
  }
  if (!internal::EnterNamespaceTop(internal::kScratch, err)) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *err = Errno("make mounts private");
    return false;
  }
  if (::fchdir(base.get()) != 0 || ::chroot(".") != 0 || ::chdir("/") != 0) {
    *err = Errno("return to the root");
    return false;
  }
  return true;
}

}  // namespace sandbox

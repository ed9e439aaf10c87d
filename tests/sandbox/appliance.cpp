// The declarative description of a sandbox appliance.
#include "tests/sandbox/sandbox.h"

namespace sandbox {

// Each setter returns *this, so calls chain into one description. The Add methods append entries
// in call order and do not check for repeated paths.
Appliance &Appliance::Installer(bool yes) {
  installer = yes;
  return *this;
}

Appliance &Appliance::HwVersion(std::string model) {
  // hw_version holds the model followed by a newline.
  hw_version = std::move(model) + "\n";
  return *this;
}

Appliance &Appliance::Remove(std::string path) {
  removed.push_back(std::move(path));
  return *this;
}

Appliance &Appliance::AddDir(std::string path, mode_t mode) {
  dirs.push_back({std::move(path), mode});
  return *this;
}

Appliance &Appliance::AddFile(std::string path, std::string content, mode_t mode) {
  files.push_back({std::move(path), std::move(content), mode});
  return *this;
}

Appliance &Appliance::AddSymlink(std::string path, std::string target) {
  symlinks.push_back({std::move(path), std::move(target)});
  return *this;
}

Appliance &Appliance::AddFifo(std::string path, mode_t mode) {
  fifos.push_back({std::move(path), mode});
  return *this;
}

Appliance &Appliance::AddVolume(Volume volume) {
  volumes.push_back(std::move(volume));
  return *this;
}

Appliance &Appliance::AddPartition(Partition partition) {
  partitions.push_back(std::move(partition));
  return *this;
}

Appliance &Appliance::AddFlash(Flash f) {
  // Only one flash is kept, so a later call replaces the earlier one.
  flash = std::move(f);
  return *this;
}

// Finds the entry for path or appends a new one. It then replaces the value of an existing key or
// appends the pair. Each file therefore keeps one entry per key, in the order each key was first
// set.
Appliance &Appliance::SetKey(std::string path, std::string key, std::string value) {
  KeyFile *file = nullptr;
  for (KeyFile &f : key_files) {
    if (f.path == path) file = &f;
  }
  if (!file) {
    key_files.push_back({std::move(path), {}});
    // The pointer into key_files stays valid only until the vector grows. It is used before any
    // further push.
    file = &key_files.back();
  }
  for (auto &kv : file->keys) {
    if (kv.first == key) {
      kv.second = std::move(value);
      return *this;
    }
  }
  file->keys.emplace_back(std::move(key), std::move(value));
  return *this;
}

Appliance &Appliance::SetVarkinfo(std::string key, std::string value) {
  return SetKey("/etc.defaults/varkinfo.conf", std::move(key), std::move(value));
}

Appliance &Appliance::SetEtcVarkinfo(std::string key, std::string value) {
  return SetKey("/etc/varkinfo.conf", std::move(key), std::move(value));
}

Appliance &Appliance::SetVersion(std::string key, std::string value) {
  return SetKey("/etc.defaults/VERSION", std::move(key), std::move(value));
}

Appliance &Appliance::AddCopy(std::string path, std::string source, mode_t mode) {
  copies.push_back({std::move(path), std::move(source), mode});
  return *this;
}

Appliance &Appliance::AddStandin(std::string path, const std::string &name) {
  // The copy is taken from STANDINS_DIR/name with mode 0755.
  return AddCopy(std::move(path), std::string(STANDINS_DIR) + "/" + name, 0755);
}

Appliance &Appliance::AddScript(std::string path, std::string text) {
  // A script is an ordinary file whose content is text, with mode 0755.
  return AddFile(std::move(path), std::move(text), 0755);
}

}  // namespace sandbox

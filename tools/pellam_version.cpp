// pellam-version: prints or changes the version line of project.toml for the build scripts.
//   pellam-version                 print the version
//   pellam-version --bump          bump the patch part, write it, print it
//   pellam-version --set X         write X, print it
//   --file PATH                    use PATH instead of ./project.toml
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "core/errors.h"
#include "version.h"

namespace {
int usage() {
  std::cerr << "usage: pellam-version [--file PATH] [--bump | --set VERSION]\n";
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> file;
  std::optional<std::string> set;
  bool bump = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--bump" && !bump && !set) {
      bump = true;
    } else if (a == "--set" && i + 1 < argc && !bump && !set) {
      set = argv[++i];
    } else if (a == "--file" && i + 1 < argc && !file) {
      file = argv[++i];
    } else {
      return usage();
    }
  }
  try {
    if (bump) {
      std::string next = version::bump_patch(version::read(file));
      version::write(next, file);
      std::cout << next << "\n";
    } else if (set) {
      version::write(*set, file);
      std::cout << *set << "\n";
    } else {
      std::cout << version::read(file) << "\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "pellam-version: " << core::repr(e) << "\n";
    return 1;
  }
  return 0;
}

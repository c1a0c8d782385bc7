// The main of a fuzz target built without libFuzzer (the test builds, with g++): runs the
// target once on each file named on the command line, and on each file of each directory
// named, in name order. It exists so that every build with tests compiles and links the
// targets; scripts/fuzz builds them with libFuzzer to fuzz.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Defined by the targets that prepare the process first.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

// libFuzzer's own default for the largest input it makes is far below this.
constexpr std::size_t input_limit = std::size_t{16} << 20;

bool run_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data(input_limit + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (in.bad()) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  data.resize(static_cast<std::size_t>(in.gcount()));
  if (data.size() > input_limit) {
    std::fprintf(stderr, "%s is larger than %zu bytes\n", path.c_str(), input_limit);
    return false;
  }
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    const fs::path given = argv[i];
    std::vector<fs::path> files;
    if (fs::is_directory(given)) {
      for (const auto& entry : fs::directory_iterator(given)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(given);
    }
    for (const auto& file : files) ok = run_file(file) && ok;
  }
  return ok ? 0 : 1;
}

#include "FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <streambuf>

namespace kestrova::fuzz {

namespace {

/// Swallows everything written to it.
class NullBuffer : public std::streambuf
{
protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

} // namespace

std::string savedBytes(const std::function<void(std::ostream&)>& save)
{
  std::ostringstream out;
  save(out);
  return out.str();
}

void require(bool condition, const char* what)
{
  if (!condition) {
    std::fprintf(stderr, "kestrova fuzz: %s\n", what);
    std::fflush(stderr);
    std::abort();
  }
}

void keepsTargetOnRefusal(const char* what, const std::string& body,
                          const std::function<void(std::ostream&)>& save,
                          const std::function<void(std::istream&)>& load)
{
  const std::string before = savedBytes(save);
  std::istringstream in(body);
  try {
    load(in);
  } catch (const std::exception&) {
    if (savedBytes(save) != before) {
      std::fprintf(stderr, "kestrova fuzz: a refused %s load changed its target\n", what);
      std::fflush(stderr);
      std::abort();
    }
  }
}

void runCase(const std::vector<FuzzCase>& cases, const std::uint8_t* data, std::size_t size)
{
  if (size == 0 || cases.empty())
    return;
  const FuzzCase& c = cases[data[0] % cases.size()];
  c.load(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
}

void initialise(const std::vector<FuzzCase>& cases)
{
  if (const char* dir = std::getenv("KESTROVA_FUZZ_SEEDS_DIR")) {
    int written = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      std::vector<std::string> seeds = cases[i].seeds();
      for (std::size_t k = 0; k < seeds.size(); ++k) {
        std::string path = std::string(dir) + "/" + cases[i].name + "-" + std::to_string(k);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.put(static_cast<char>(i));
        out.write(seeds[k].data(), static_cast<std::streamsize>(seeds[k].size()));
        if (!out) {
          std::fprintf(stderr, "kestrova fuzz: cannot write %s\n", path.c_str());
          std::exit(1);
        }
        ++written;
      }
    }
    std::printf("kestrova fuzz: wrote %d seeds into %s\n", written, dir);
    std::exit(0);
  }
  if (!std::getenv("KESTROVA_FUZZ_VERBOSE")) {
    static NullBuffer sink;
    std::cout.rdbuf(&sink);
    std::cerr.rdbuf(&sink);
  }
}

} // namespace kestrova::fuzz

#ifndef KESTROVA_BENCH_SUPPORT_MEASURESSUPPORT_H_
#define KESTROVA_BENCH_SUPPORT_MEASURESSUPPORT_H_

// What the measures programs of the backends share: timing of one operation,
// saved sizes, the nested JSON of the measures file, the options and the
// measuring of every tile operation at one chain index.
//
// Keys (nested JSON objects, read back as dotted keys):
//   time.<operation>.<slots>.<chain index>  microseconds per operation
//   size.<object>.<slots>.<chain index>     bytes

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/RunStats.h"
#include "hebase/impl/AbstractCiphertext.h"
#include "hebase/impl/AbstractPlaintext.h"

namespace kestrova {
namespace measures {

using Clock = std::chrono::steady_clock;

// An output stream buffer that only counts the bytes written to it.
class CountingBuf : public std::streambuf
{
public:
  std::streamsize count = 0;

protected:
  int_type overflow(int_type c) override
  {
    if (c != traits_type::eof())
      ++count;
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char*, std::streamsize n) override
  {
    count += n;
    return n;
  }
  pos_type seekoff(off_type off,
                   std::ios_base::seekdir dir,
                   std::ios_base::openmode) override
  {
    if (off == 0 && dir == std::ios_base::cur)
      return pos_type(count);
    return pos_type(off_type(-1));
  }
};

inline int64_t savedSize(const std::function<void(std::ostream&)>& save)
{
  CountingBuf buf;
  std::ostream out(&buf);
  save(out);
  return static_cast<int64_t>(buf.count);
}

// Nested map of the measures: one level per dotted part of a key.
struct Node
{
  std::map<std::string, Node> children;
  int64_t value = 0;
  bool leaf = false;
};

inline void put(Node& root, const std::string& key, int64_t value)
{
  Node* node = &root;
  std::stringstream parts(key);
  std::string part;
  while (std::getline(parts, part, '.'))
    node = &node->children[part];
  node->leaf = true;
  node->value = value;
}

inline void writeJson(std::ostream& out, const Node& node, int indent)
{
  if (node.leaf) {
    out << node.value;
    return;
  }
  out << "{\n";
  size_t i = 0;
  for (const auto& child : node.children) {
    out << std::string(indent + 2, ' ') << "\"" << child.first << "\": ";
    writeJson(out, child.second, indent + 2);
    out << (++i < node.children.size() ? ",\n" : "\n");
  }
  out << std::string(indent, ' ') << "}";
}

struct Options
{
  std::string out;
  int maxSlots = 16384;
  int depthLimit = -1;
  double targetMs = 20;
};

// Reads --out, --max-slots, --depth-limit and --target-ms; exits with a usage
// line on anything else.
inline Options parseOptions(int argc, char** argv, const Options& defaults)
{
  Options opts = defaults;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value after " << a << std::endl;
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--out")
      opts.out = next();
    else if (a == "--max-slots")
      opts.maxSlots = std::stoi(next());
    else if (a == "--depth-limit")
      opts.depthLimit = std::stoi(next());
    else if (a == "--target-ms")
      opts.targetMs = std::stod(next());
    else {
      std::cerr << "usage: " << argv[0]
                << " [--out PATH] [--max-slots S] [--depth-limit D]"
                   " [--target-ms T]"
                << std::endl;
      std::exit(2);
    }
  }
  return opts;
}

// Writes the measures to a temporary file first, so that a failure never
// leaves a truncated measures file behind. Returns the exit status.
inline int writeMeasuresFile(const Node& root, const std::string& path)
{
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) {
      std::cerr << "cannot write " << tmp << std::endl;
      return 1;
    }
    writeJson(out, root, 0);
    out << "\n";
    out.flush();
    if (!out) {
      std::cerr << "writing " << tmp << " failed" << std::endl;
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::cerr << "cannot rename " << tmp << " to " << path << std::endl;
    return 1;
  }
  std::cerr << "wrote " << path << std::endl;
  return 0;
}

// Measures one operation: prepare() builds fresh operands (not timed), op()
// is timed. Repeats until about targetMs were spent (at least 2, at most 50
// times) and returns the median in microseconds (at least 1).
inline int64_t measure(const Options& opts,
                       const std::function<void()>& prepare,
                       const std::function<void()>& op)
{
  std::vector<double> samples;
  double spent = 0;
  for (int rep = 0; rep < 50; ++rep) {
    prepare();
    Clock::time_point start = Clock::now();
    op();
    double us = std::chrono::duration<double, std::micro>(Clock::now() - start)
                    .count();
    if (rep > 0 || us > 1e5) // the first run warms the caches
      samples.push_back(us);
    spent += us;
    if (samples.size() >= 2 && spent >= opts.targetMs * 1000)
      break;
  }
  std::sort(samples.begin(), samples.end());
  double median = samples[samples.size() / 2];
  return std::max<int64_t>(1, std::llround(median));
}

inline std::vector<std::complex<double>> sampleValues(int n)
{
  std::vector<std::complex<double>> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = std::complex<double>(std::sin(0.1 * i), std::cos(0.3 * i)) * 0.5;
  return v;
}

// What a backend measures beyond the common operations.
struct TileOperationOptions
{
  /// conjugate and multiplyImaginaryUnit (complex-number backends).
  bool complexOperations = true;
  /// At chain index 0 a product of two scales would not fit: measure the
  /// products on operands set to scale 1 (the cost does not depend on it).
  bool unitScaleAtChainIndexZero = true;
};

// Times every tile operation at chain index ci of an initialised context
// (with a key for rotation by 1) and records the saved ciphertext size and the
// plaintext memory size.
inline void measureTileOperations(Node& root,
                                  const Options& opts,
                                  const HeContext& he,
                                  int ci,
                                  const TileOperationOptions& which)
{
  int slots = he.slotCount();
  Encoder enc(he);
  std::vector<std::complex<double>> values = sampleValues(slots);
  std::vector<double> reals(slots);
  for (int i = 0; i < slots; ++i)
    reals[i] = values[i].real();
  auto time = [&](RunStats::OperationType op, int64_t us) {
    put(root, RunStats::getTimeKey(op, ci, slots, DEVICE_CPU), us);
  };

  PTile p(he);
  enc.encode(p, values, ci);
  CTile base(he);
  enc.encrypt(base, p);
  CTile other(he);
  enc.encodeEncrypt(other, values, ci);
  if (ci == 0 && which.unitScaleAtChainIndexZero) {
    base.setScale(1.0);
    other.setScale(1.0);
    p.setScale(1.0);
  }

  put(root, RunStats::getSizeKey(RunStats::CTILE, ci, slots),
      savedSize([&](std::ostream& o) { base.getImpl().save(o); }));
  // The memory estimate, or the saved size for a backend without one.
  int64_t plainBytes = p.getImpl().getEstimatedMemoryUsageBytes();
  if (plainBytes < 0)
    plainBytes = savedSize([&](std::ostream& o) { p.getImpl().save(o); });
  put(root, RunStats::getSizeKey(RunStats::PTILE, ci, slots), plainBytes);

  CTile work(he);
  PTile pwork(he);
  auto copyBase = [&] { work = base; };
  auto none = [] {};

  time(RunStats::ENCODE, measure(opts, none, [&] { enc.encode(pwork, reals, ci); }));
  time(RunStats::ENCRYPT, measure(opts, none, [&] { enc.encrypt(work, p); }));
  enc.encode(pwork, values, ci);
  time(RunStats::DECODE_DOUBLE, measure(opts, none, [&] { enc.decodeDouble(pwork); }));
  time(RunStats::DECRYPT, measure(opts, none, [&] { enc.decrypt(pwork, base); }));
  time(RunStats::C_COPY, measure(opts, none, [&] { work = base; }));

  auto w = [&]() -> AbstractCiphertext& { return work.getImpl(); };
  const AbstractCiphertext& o = other.getImpl();
  const AbstractPlaintext& pp = p.getImpl();
  time(RunStats::ADD_RAW, measure(opts, copyBase, [&] { w().addRaw(o); }));
  time(RunStats::SUB_RAW, measure(opts, copyBase, [&] { w().subRaw(o); }));
  time(RunStats::ADD_PLAIN_RAW,
       measure(opts, copyBase, [&] { w().addPlainRaw(pp); }));
  time(RunStats::SUB_PLAIN_RAW,
       measure(opts, copyBase, [&] { w().subPlainRaw(pp); }));
  time(RunStats::NEGATE, measure(opts, copyBase, [&] { w().negate(); }));
  time(RunStats::MULTIPLY_RAW,
       measure(opts, copyBase, [&] { w().multiplyRaw(o); }));
  time(RunStats::SQUARE_RAW, measure(opts, copyBase, [&] { w().squareRaw(); }));
  time(RunStats::RELINEARIZE,
       measure(opts, [&] { work = base; w().multiplyRaw(o); },
               [&] { w().relinearize(); }));
  time(RunStats::MULTIPLY_PLAIN_RAW,
       measure(opts, copyBase, [&] { w().multiplyPlainRaw(pp); }));
  if (ci > 0) {
    time(RunStats::RESCALE_RAW,
         measure(opts, [&] { work = base; w().multiplyPlainRaw(pp); },
                 [&] { w().rescaleRaw(); }));
    if (which.complexOperations)
      time(RunStats::MULTIPLY_IMAGINARY_UNIT,
           measure(opts, copyBase, [&] { w().multiplyImaginaryUnit(); }));
  }
  time(RunStats::ROTATE, measure(opts, copyBase, [&] { w().rotate(1); }));
  if (which.complexOperations)
    time(RunStats::CONJUGATE, measure(opts, copyBase, [&] { w().conjugate(); }));
  time(RunStats::TO_DEVICE,
       measure(opts, copyBase, [&] { work.toDevice(DEVICE_CPU, 0); }));

  std::string cbytes, pbytes;
  time(RunStats::C_SAVE, measure(opts, none, [&] {
         std::ostringstream s;
         base.getImpl().save(s);
         cbytes = s.str();
       }));
  time(RunStats::C_LOAD, measure(opts, none, [&] {
         std::istringstream s(cbytes);
         w().load(s);
       }));
  time(RunStats::P_SAVE, measure(opts, none, [&] {
         std::ostringstream s;
         p.getImpl().save(s);
         pbytes = s.str();
       }));
  time(RunStats::P_LOAD, measure(opts, none, [&] {
         std::istringstream s(pbytes);
         pwork.getImpl().load(s);
       }));
}

} // namespace measures
} // namespace kestrova

#endif // KESTROVA_BENCH_SUPPORT_MEASURESSUPPORT_H_

// Measures the operation costs and object sizes of the SEAL CKKS backend on
// our engine and writes them as the measures file that
// SealCkksContext::getEstimatedMeasures reads (resources/optimizer/seal.json).
//
// Keys (nested JSON objects, read back as dotted keys):
//   time.<operation>.<slots>.<chain index>  microseconds per operation
//   size.<object>.<slots>.<chain index>     bytes
// for every supported slot count (512 to 16384) and every chain index from 0
// up to a depth per slot count that covers what the profile search asks for.
// Timings are single-threaded.
//
// Usage: bench_SealMeasures [--out PATH] [--max-slots S] [--depth-limit D]
//                           [--target-ms T]
//   --out          output file (default: $KESTROVA_RESOURCES_DIR or
//                  ../resources, then /optimizer/seal.json)
//   --max-slots    largest slot count measured (default 16384)
//   --depth-limit  caps the depth of every slot count (for quick runs)
//   --target-ms    measuring time aimed at per operation and chain index

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PTile.h"
#include "hebase/PublicFunctions.h"
#include "hebase/RunStats.h"
#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/seal/SealCkksPlaintext.h"
#include "hebase/utils/DirUtils.h"

using namespace kestrova;

namespace {

using Clock = std::chrono::steady_clock;

// An output stream that only counts the bytes written to it.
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

int64_t savedSize(const std::function<void(std::ostream&)>& save)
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

void put(Node& root, const std::string& key, int64_t value)
{
  Node* node = &root;
  std::stringstream parts(key);
  std::string part;
  while (std::getline(parts, part, '.'))
    node = &node->children[part];
  node->leaf = true;
  node->value = value;
}

void writeJson(std::ostream& out, const Node& node, int indent)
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

// The depth measured for a slot count: what a 128-bit requirement with a
// 24-bit fraction and a 10-bit integer part can reach, and at least 8 (the
// small rings are used insecurely, by tests and small examples).
int depthFor(int slots)
{
  int budget = 0;
  switch (slots) {
  case 512: budget = 27; break;
  case 1024: budget = 54; break;
  case 2048: budget = 109; break;
  case 4096: budget = 218; break;
  case 8192: budget = 438; break;
  case 16384: budget = 881; break;
  }
  int d = (budget - 20) / 24 - 2;
  return std::max(d, 8);
}

struct Options
{
  std::string out;
  int maxSlots = 16384;
  int depthLimit = -1;
  double targetMs = 20;
};

// Measures one operation: prepare() builds fresh operands (not timed), op()
// is timed. Repeats until about targetMs were spent (at least 2, at most 50
// times) and returns the median in microseconds (at least 1).
int64_t measure(const Options& opts,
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

std::vector<std::complex<double>> sampleValues(int n)
{
  std::vector<std::complex<double>> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = std::complex<double>(std::sin(0.1 * i), std::cos(0.3 * i)) * 0.5;
  return v;
}

// The measuring contexts use 30-bit middle primes (there are enough of them
// for every ring degree and depth measured); the costs depend on the number
// of primes, not on their bit sizes. They are built at security level 0 so
// that every depth can be measured at every ring degree.
HeConfigRequirement requirement(int slots, int depth, const PublicFunctions& pf)
{
  HeConfigRequirement req =
      HeConfigRequirement::insecure(slots, depth, 30, 10);
  req.publicFunctions = pf;
  return req;
}

PublicFunctions oneRotationAndConjugation()
{
  PublicFunctions pf;
  pf.setRotate(CUSTOM_ROTATIONS);
  pf.setRotationSteps({1});
  pf.setConjugate(CONJUGATION_SUPPORT_TRUE);
  return pf;
}

void measureSizes(Node& root, int slots, int depth)
{
  PublicFunctions withRotation;
  withRotation.setRotate(CUSTOM_ROTATIONS);
  withRotation.setRotationSteps({1});
  withRotation.setConjugate(CONJUGATION_SUPPORT_FALSE);
  PublicFunctions plainKeys;
  plainKeys.setRotate(NO_ROTATIONS);
  plainKeys.setConjugate(CONJUGATION_SUPPORT_FALSE);
  for (int d = 0; d <= depth; ++d) {
    SealCkksContext he;
    he.init(requirement(slots, d, withRotation));
    // The context with its public and relinearisation keys, and one
    // rotation key on top of it.
    int64_t context = savedSize([&](std::ostream& o) { he.save(o, plainKeys); });
    int64_t withKey =
        savedSize([&](std::ostream& o) { he.save(o, withRotation); });
    put(root, RunStats::getSizeKey(RunStats::CONTEXT, d, slots), context);
    put(root, RunStats::getSizeKey(RunStats::ROTATION_KEY, d, slots),
        withKey - context);
  }
}

void measureTimes(Node& root, const Options& opts, int slots, int depth)
{
  SealCkksContext he;
  he.init(requirement(slots, depth, oneRotationAndConjugation()));
  Encoder enc(he);
  std::vector<std::complex<double>> values = sampleValues(slots);
  std::vector<double> reals(slots);
  for (int i = 0; i < slots; ++i)
    reals[i] = values[i].real();

  auto time = [&](RunStats::OperationType op, int ci, int64_t us) {
    put(root, RunStats::getTimeKey(op, ci, slots, DEVICE_CPU), us);
  };

  for (int ci = depth; ci >= 0; --ci) {
    PTile p(he);
    enc.encode(p, values, ci);
    CTile base(he);
    enc.encrypt(base, p);
    CTile other(he);
    enc.encodeEncrypt(other, values, ci);
    // At chain index 0 a product of two scales would not fit: measure the
    // products on operands at scale 1 (the cost does not depend on it).
    if (ci == 0) {
      base.setScale(1.0);
      other.setScale(1.0);
      p.setScale(1.0);
    }

    put(root, RunStats::getSizeKey(RunStats::CTILE, ci, slots),
        savedSize([&](std::ostream& o) { base.getImpl().save(o); }));
    put(root, RunStats::getSizeKey(RunStats::PTILE, ci, slots),
        p.getImpl().getEstimatedMemoryUsageBytes());

    CTile work(he);
    PTile pwork(he);
    std::vector<std::complex<double>> decoded;
    auto copyBase = [&] { work = base; };
    auto none = [] {};

    time(RunStats::ENCODE, ci,
         measure(opts, none, [&] { enc.encode(pwork, reals, ci); }));
    time(RunStats::ENCRYPT, ci,
         measure(opts, none, [&] { enc.encrypt(work, p); }));
    enc.encode(pwork, values, ci);
    time(RunStats::DECODE_DOUBLE, ci,
         measure(opts, none, [&] { enc.decodeDouble(pwork); }));
    time(RunStats::DECRYPT, ci,
         measure(opts, none, [&] { enc.decrypt(pwork, base); }));
    time(RunStats::C_COPY, ci, measure(opts, none, [&] { work = base; }));

    auto w = [&]() -> SealCkksCiphertext& {
      return dynamic_cast<SealCkksCiphertext&>(work.getImpl());
    };
    const AbstractCiphertext& o = other.getImpl();
    const AbstractPlaintext& pp = p.getImpl();
    time(RunStats::ADD_RAW, ci,
         measure(opts, copyBase, [&] { w().addRaw(o); }));
    time(RunStats::SUB_RAW, ci,
         measure(opts, copyBase, [&] { w().subRaw(o); }));
    time(RunStats::ADD_PLAIN_RAW, ci,
         measure(opts, copyBase, [&] { w().addPlainRaw(pp); }));
    time(RunStats::SUB_PLAIN_RAW, ci,
         measure(opts, copyBase, [&] { w().subPlainRaw(pp); }));
    time(RunStats::NEGATE, ci, measure(opts, copyBase, [&] { w().negate(); }));
    time(RunStats::MULTIPLY_RAW, ci,
         measure(opts, copyBase, [&] { w().multiplyRaw(o); }));
    time(RunStats::SQUARE_RAW, ci,
         measure(opts, copyBase, [&] { w().squareRaw(); }));
    time(RunStats::RELINEARIZE, ci,
         measure(opts, [&] { work = base; w().multiplyRaw(o); },
                 [&] { w().relinearize(); }));
    time(RunStats::MULTIPLY_PLAIN_RAW, ci,
         measure(opts, copyBase, [&] { w().multiplyPlainRaw(pp); }));
    if (ci > 0) {
      time(RunStats::RESCALE_RAW, ci,
           measure(opts, [&] { work = base; w().multiplyPlainRaw(pp); },
                   [&] { w().rescaleRaw(); }));
      time(RunStats::MULTIPLY_IMAGINARY_UNIT, ci,
           measure(opts, copyBase, [&] { w().multiplyImaginaryUnit(); }));
    }
    time(RunStats::ROTATE, ci, measure(opts, copyBase, [&] { w().rotate(1); }));
    time(RunStats::CONJUGATE, ci,
         measure(opts, copyBase, [&] { w().conjugate(); }));
    time(RunStats::TO_DEVICE, ci,
         measure(opts, copyBase, [&] { work.toDevice(DEVICE_CPU, 0); }));

    std::string cbytes, pbytes;
    time(RunStats::C_SAVE, ci, measure(opts, none, [&] {
           std::ostringstream s;
           base.getImpl().save(s);
           cbytes = s.str();
         }));
    time(RunStats::C_LOAD, ci, measure(opts, none, [&] {
           std::istringstream s(cbytes);
           w().load(s);
         }));
    time(RunStats::P_SAVE, ci, measure(opts, none, [&] {
           std::ostringstream s;
           p.getImpl().save(s);
           pbytes = s.str();
         }));
    time(RunStats::P_LOAD, ci, measure(opts, none, [&] {
           std::istringstream s(pbytes);
           pwork.getImpl().load(s);
         }));
  }
}

} // namespace

int main(int argc, char** argv)
{
  Options opts;
  opts.out = getResourcesDir() + "/optimizer/seal.json";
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
      return 2;
    }
  }

  Node root;
  Clock::time_point start = Clock::now();
  try {
    for (int slots = 512; slots <= opts.maxSlots; slots *= 2) {
      int depth = depthFor(slots);
      if (opts.depthLimit >= 0)
        depth = std::min(depth, opts.depthLimit);
      std::cerr << "slots " << slots << ", chain indexes 0.." << depth << " ..."
                << std::flush;
      measureTimes(root, opts, slots, depth);
      measureSizes(root, slots, depth);
      double elapsed =
          std::chrono::duration<double>(Clock::now() - start).count();
      std::cerr << " done (" << std::llround(elapsed) << " s so far)"
                << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << std::endl << "measuring failed: " << e.what() << std::endl;
    return 1;
  }

  // Written to a temporary file first, so that a failure never leaves a
  // truncated measures file behind.
  std::string tmp = opts.out + ".tmp";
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
  if (std::rename(tmp.c_str(), opts.out.c_str()) != 0) {
    std::cerr << "cannot rename " << tmp << " to " << opts.out << std::endl;
    return 1;
  }
  std::cerr << "wrote " << opts.out << std::endl;
  return 0;
}

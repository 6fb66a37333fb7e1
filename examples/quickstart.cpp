// Kestrova quickstart (C++): states a requirement, creates a "SEAL_CKKS" context from it,
// encrypts two vectors, multiplies, rotates and sums them without decrypting, saves and
// reloads a ciphertext, then decrypts and prints each result beside the clear computation; it exits 1 when
// they disagree beyond CKKS's approximation error.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/KestrovaVersion.h"

using namespace kestrova;

namespace {

double millisSince(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main()
{
  std::cout << KestrovaVersion(1, 5, 5, 4) << std::endl;

  // 8192 slots, multiplication depth 2, 40-bit fractional and 10-bit integer precision,
  // 128-bit security.
  HeConfigRequirement req(8192, 2, 40, 10, 128);
  req.debugPrint("Requirement", VERBOSITY_REGULAR, std::cout);

  auto t = std::chrono::steady_clock::now();
  std::shared_ptr<HeContext> he = HeContext::create("SEAL_CKKS", req);
  std::cout << "\ncontext and keys: " << std::fixed << std::setprecision(1) << millisSince(t) << " ms" << std::endl;
  he->printSignature(std::cout);

  Encoder encoder(*he);
  std::vector<double> x = {1.5, -2.0, 0.25, 3.0, 4.5, -1.0, 2.0, 0.5};
  std::vector<double> y = {0.5, 1.0, -4.0, 2.0, 1.0, 3.0, -0.5, 2.5};
  CTile cx(*he), cy(*he);
  t = std::chrono::steady_clock::now();
  encoder.encodeEncrypt(cx, x);
  encoder.encodeEncrypt(cy, y);
  std::cout << "encrypt two vectors: " << millisSince(t) << " ms" << std::endl;

  // z = x * y, then z + rotate(z, 1): slot i holds z[i] + z[i + 1].
  t = std::chrono::steady_clock::now();
  CTile z = cx;
  z.multiply(cy);
  CTile shifted = z;
  shifted.rotate(1);
  z.add(shifted);

  // The inner product of x and y: the product summed over all slots.
  CTile dot = cx;
  dot.multiply(cy);
  dot.innerSum();
  std::cout << "compute: " << millisSince(t) << " ms" << std::endl;

  // A ciphertext saves to a stream and loads back under the same context.
  std::stringstream saved;
  z.save(saved);
  std::cout << "saved ciphertext: " << saved.str().size() << " bytes" << std::endl;
  std::shared_ptr<CTile> loaded = loadCTile(*he, saved);

  t = std::chrono::steady_clock::now();
  std::vector<double> result = encoder.decryptDecodeDouble(*loaded);
  double encryptedDot = encoder.decryptDecodeDouble(dot)[0];
  std::cout << "decrypt: " << millisSince(t) << " ms\n" << std::endl;

  std::cout << std::setprecision(6);
  std::cout << "slot  encrypted result   clear result" << std::endl;
  double largestDifference = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    double next = i + 1 < x.size() ? x[i + 1] * y[i + 1] : 0.0;
    double clear = x[i] * y[i] + next;
    std::cout << std::setw(4) << i << "  " << std::setw(16) << result[i] << "  " << std::setw(13) << clear
              << std::endl;
    largestDifference = std::max(largestDifference, std::abs(result[i] - clear));
  }
  double clearDot = 0;
  for (size_t i = 0; i < x.size(); ++i)
    clearDot += x[i] * y[i];
  std::cout << "inner product: encrypted " << encryptedDot << ", clear " << clearDot << std::endl;
  largestDifference = std::max(largestDifference, std::abs(encryptedDot - clearDot));
  // CKKS computes approximately: with 40 fractional bits the error here is around 1e-9.
  if (largestDifference > 1e-4) {
    std::cerr << "The encrypted results differ from the clear ones by " << largestDifference << std::endl;
    return 1;
  }
  std::cout << "Result: matches the clear computation" << std::endl;
  return 0;
}

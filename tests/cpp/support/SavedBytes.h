#ifndef KESTROVA_TESTS_SUPPORT_SAVEDBYTES_H_
#define KESTROVA_TESTS_SUPPORT_SAVEDBYTES_H_

#include <string>
#include <vector>

namespace kestrova {

class Saveable;

/// A byte string from byte values (each taken modulo 256).
std::string bytesOf(const std::vector<int>& v);

/// The bytes that obj.save writes.
std::string saved(const Saveable& obj);

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_SAVEDBYTES_H_

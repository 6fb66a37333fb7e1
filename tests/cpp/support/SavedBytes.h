#ifndef KESTROVA_TESTS_SUPPORT_SAVEDBYTES_H_
#define KESTROVA_TESTS_SUPPORT_SAVEDBYTES_H_

#include <cstring>
#include <string>
#include <vector>

namespace kestrova {

class Saveable;

/// A byte string from byte values (each taken modulo 256).
std::string bytesOf(const std::vector<int>& v);

/// The bytes that obj.save writes.
std::string saved(const Saveable& obj);

/// The bytes of value as the library writes it (native byte order).
template <typename T>
std::string rawBytes(T value)
{
  std::string s(sizeof(T), '\0');
  std::memcpy(&s[0], &value, sizeof(T));
  return s;
}

/// The header saved ahead of an object of class className on the context of
/// id contextId (-1 for none).
std::string savedHeader(const std::string& className, int contextId);

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_SAVEDBYTES_H_

#ifndef KESTROVA_TESTS_SUPPORT_CERRCAPTURE_H_
#define KESTROVA_TESTS_SUPPORT_CERRCAPTURE_H_

#include <iostream>
#include <sstream>
#include <string>

namespace kestrova {

/// Captures what is written to std::cerr while it lives.
class CerrCapture
{
public:
  CerrCapture() : old(std::cerr.rdbuf(buf.rdbuf())) {}
  ~CerrCapture() { std::cerr.rdbuf(old); }
  CerrCapture(const CerrCapture&) = delete;
  CerrCapture& operator=(const CerrCapture&) = delete;

  std::string str() const { return buf.str(); }

private:
  std::ostringstream buf;
  std::streambuf* old;
};

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_CERRCAPTURE_H_

#ifndef KESTROVA_TESTS_SUPPORT_CERRCAPTURE_H_
#define KESTROVA_TESTS_SUPPORT_CERRCAPTURE_H_

#include <iostream>
#include <sstream>
#include <string>

namespace kestrova {

/// Captures what is written to a stream while it lives.
class StreamCapture
{
public:
  explicit StreamCapture(std::ostream& stream)
      : stream(stream), old(stream.rdbuf(buf.rdbuf()))
  {
  }
  ~StreamCapture() { stream.rdbuf(old); }
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;

  std::string str() const { return buf.str(); }

private:
  std::ostringstream buf;
  std::ostream& stream;
  std::streambuf* old;
};

/// Captures what is written to std::cerr while it lives.
class CerrCapture : public StreamCapture
{
public:
  CerrCapture() : StreamCapture(std::cerr) {}
};

/// Captures what is written to std::cout while it lives.
class CoutCapture : public StreamCapture
{
public:
  CoutCapture() : StreamCapture(std::cout) {}
};

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_CERRCAPTURE_H_

#include "environment/TestEnvironment.h"

#ifndef KESTROVA_TEST_WORK_DIR
#error "KESTROVA_TEST_WORK_DIR must be defined"
#endif
#ifndef KESTROVA_TEST_FIXTURES_DIR
#error "KESTROVA_TEST_FIXTURES_DIR must be defined"
#endif
#ifndef KESTROVA_SOURCE_RESOURCES_DIR
#error "KESTROVA_SOURCE_RESOURCES_DIR must be defined"
#endif
#ifndef KESTROVA_SOURCE_DIR
#error "KESTROVA_SOURCE_DIR must be defined"
#endif

namespace kestrova {
namespace testenv {

std::string workDir()
{
  return KESTROVA_TEST_WORK_DIR;
}

std::string outputDir()
{
  return workDir() + "/output";
}

std::string tempDir()
{
  return workDir() + "/tmp";
}

std::string fixturesDir()
{
  return KESTROVA_TEST_FIXTURES_DIR;
}

std::string resourcesDir()
{
  return KESTROVA_SOURCE_RESOURCES_DIR;
}

std::string sourceDir()
{
  return KESTROVA_SOURCE_DIR;
}

} // namespace testenv
} // namespace kestrova

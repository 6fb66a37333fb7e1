/*
 * Pins endsWith as a case-sensitive match at the very end of the text, where an empty suffix
 * matches even empty text.
 */
#include <gtest/gtest.h>

#include "hebase/utils/StringUtils.h"

using namespace kestrova;

TEST(StringUtilsTest, EndsWith)
{
  EXPECT_TRUE(StringUtils::endsWith("model.onnx", ".onnx"));
  EXPECT_FALSE(StringUtils::endsWith("onnx", ".onnx"));
  EXPECT_TRUE(StringUtils::endsWith("anything", ""));
  EXPECT_TRUE(StringUtils::endsWith("", ""));
  EXPECT_FALSE(StringUtils::endsWith("model.onnx", ".ONNX"));
  EXPECT_FALSE(StringUtils::endsWith("model.onnx2", ".onnx"));
}

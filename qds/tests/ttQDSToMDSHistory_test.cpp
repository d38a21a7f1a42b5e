#include <gtest/gtest.h>

#include "qds/ttQDSToMDSHistory.h"

namespace tarvo {
namespace {

TEST(HistoryTypes, ServiceTypesMapToTableTypes) {
  EXPECT_EQ(MdsTypeOf(TColumnType::ctString), mtcString);
  EXPECT_EQ(MdsTypeOf(TColumnType::ctDateOnly), mtcDate);
}

}  // namespace
}  // namespace tarvo

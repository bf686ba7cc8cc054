/*
 * Checks that an error number yields the system's message plus the number.
 */
#include <gtest/gtest.h>

#include "common/os_error.h"

TEST(OsError, NamesMessageAndNumber) {
  EXPECT_EQ(quorvel::os_error_text(98), "Address already in use (os error 98)");
}

#include "Service/volumes/afp_volume.h"
#include <gtest/gtest.h>
TEST(Placeholder, Builds) {}

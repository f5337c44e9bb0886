#include "tarn/version.h"

#include <gtest/gtest.h>

#include <string>

TEST(Version, TheLibraryAndItsHeadersAgree) {
    EXPECT_EQ(tarn::libraryVersion(), TARN_VERSION);
    EXPECT_EQ(std::string(tarn::libraryVersionText()),
              std::to_string(TARN_VERSION_MAJOR) + "." + std::to_string(TARN_VERSION_MINOR) + "." +
                  std::to_string(TARN_VERSION_PATCH));
}

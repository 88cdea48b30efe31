// Test entry: arguments NAME=VALUE left over by GoogleTest (the paths the
// build passes in) become environment variables for the tests and for the
// programs they start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

int main(int argc, char* argv[]) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string setting = argv[i];
    const size_t equals = setting.find('=');
    if (equals == std::string::npos || equals == 0) {
      std::fprintf(stderr, "unexpected argument: %s\n", argv[i]);
      return 2;
    }
    setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
  }
  return RUN_ALL_TESTS();
}

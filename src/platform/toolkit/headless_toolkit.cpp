// The program's toolkit in a build without a GUI: the headless fake, so the start-up sequence
// still runs end to end (its loop ends at once).
#include "platform/toolkit/fake_toolkit.h"

namespace platform::toolkit {

std::unique_ptr<Toolkit> create_toolkit(int&, char**, Logger& logger) {
  return std::make_unique<FakeToolkit>(logger);
}

}  // namespace platform::toolkit

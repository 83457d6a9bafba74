// Reference host. Until the core library exists it only says so.
#include <cstdio>

// The module tag of this program: the text its copy of the SDK passes with every log line.
namespace vesksdk {
extern const char kModuleTag[];
const char kModuleTag[] = "host";
}  // namespace vesksdk

int main() {
    std::puts("tavrin-host: the core library is not built yet; nothing to demonstrate.");
    return 0;
}

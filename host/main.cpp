// Reference host. Until the core library exists it only says so.
#include <cstdio>

int main() {
    std::puts("tavrin-host: the core library is not built yet; nothing to demonstrate.");
    return 0;
}

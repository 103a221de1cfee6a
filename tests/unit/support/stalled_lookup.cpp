// A name server that never answers, for the module's exit tests (tests/py/test_exchange_exit.py).
// Preloaded into the engine process, it holds every lookup of a name under ".stall.test" for
// 60 s and then fails it, after creating the file "lookup-stalled" in the working directory so
// that the test knows; every other lookup goes on to the system's resolver.
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
    static const char kSuffix[] = ".stall.test";
    const std::size_t n = node != nullptr ? std::strlen(node) : 0;
    if (n > sizeof kSuffix - 1 && std::strcmp(node + n - (sizeof kSuffix - 1), kSuffix) == 0) {
        const int marker = ::open("lookup-stalled", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (marker >= 0) ::close(marker);
        for (int i = 0; i < 600; ++i) ::usleep(100000);
        return EAI_AGAIN;
    }
    using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    return real != nullptr ? real(node, service, hints, res) : EAI_FAIL;
}

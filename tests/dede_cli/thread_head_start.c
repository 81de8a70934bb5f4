/* A shim preloaded into dede by its tests: a thread that the framework's
 * avformat module starts gets a head start, as on a machine so busy that the
 * thread which started it is not scheduled again for a while. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

typedef int (*create_fn)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    static create_fn real;
    if (!real)
        real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
    const int result = real(thread, attr, start, arg);
    Dl_info caller;
    if (result == 0 && dladdr(__builtin_return_address(0), &caller) && caller.dli_fname
        && strstr(caller.dli_fname, "libmltavformat")) {
        struct timespec head_start = {0, 500 * 1000 * 1000};
        while (nanosleep(&head_start, &head_start) != 0) {
        }
    }
    return result;
}

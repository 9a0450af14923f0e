/* Preloaded into the real pppd for its option check ("dryrun") on a kernel
 * without PPP: pppd first makes sure that /dev/ppp opens, and stops with exit
 * 4 before it checks a single option when it does not. Here an open of
 * /dev/ppp opens /dev/null instead; the option check itself never uses the
 * device. Nothing else is changed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/types.h>

int open(const char* path, int flags, ...)
{
    static int (*real_open)(const char*, int, ...);
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = (mode_t)va_arg(ap, int);
        va_end(ap);
    }
    if (!real_open)
        real_open = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    if (strcmp(path, "/dev/ppp") == 0)
        path = "/dev/null";
    return real_open(path, flags, mode);
}

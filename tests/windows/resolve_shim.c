/* Loaded into the Wine processes of the self-update test (LD_PRELOAD): answers the
 * host names listed in STUDORA_TEST_HOSTS ("name=address,name=address") with those
 * loopback addresses, so that the launcher reaches the test's website under its
 * real name and WinHTTP checks the certificate for that name. Every other name is
 * resolved as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  static getaddrinfo_fn real;
  if (real == NULL) real = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
  const char* hosts = getenv("STUDORA_TEST_HOSTS");
  const size_t node_length = node != NULL ? strlen(node) : 0;
  for (const char* entry = hosts; node != NULL && entry != NULL && *entry != '\0';) {
    const char* equals = strchr(entry, '=');
    if (equals == NULL) break;
    const char* end = strchr(equals, ',');
    const size_t address_length = end != NULL ? (size_t)(end - equals - 1) : strlen(equals + 1);
    if ((size_t)(equals - entry) == node_length && strncmp(entry, node, node_length) == 0 && address_length < 64) {
      char address[64];
      memcpy(address, equals + 1, address_length);
      address[address_length] = '\0';
      return real(address, service, hints, res);
    }
    entry = end != NULL ? end + 1 : NULL;
  }
  return real(node, service, hints, res);
}

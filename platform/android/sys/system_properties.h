// Stand-in for bionic's system-property interface: an in-process table.
// Same names, limits and results as on the phone.
#ifndef PLATFORM_ANDROID_SYS_SYSTEM_PROPERTIES_H_
#define PLATFORM_ANDROID_SYS_SYSTEM_PROPERTIES_H_

#define PROP_VALUE_MAX 92

#ifdef __cplusplus
extern "C" {
#endif

// Copies the value of `name` (at most PROP_VALUE_MAX bytes, NUL included)
// into `value` and returns its length; an unset property gives "" and 0.
int __system_property_get(const char* name, char* value);

// Sets `name` to `value`; returns 0, or -1 when the value is longer than
// PROP_VALUE_MAX - 1 characters or an argument is null. An empty value reads
// back as unset.
int __system_property_set(const char* name, const char* value);

#ifdef __cplusplus
}
#endif

#endif  // PLATFORM_ANDROID_SYS_SYSTEM_PROPERTIES_H_

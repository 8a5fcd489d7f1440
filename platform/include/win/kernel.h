// The kernel part of the platform: every component header.
#pragma once

#include <win/types.h>
#include <win/kernel/core.h>
#include <win/kernel/memory.h>
#if __has_include(<win/kernel/text.h>)
#include <win/kernel/text.h>
#endif
#if __has_include(<win/kernel/file.h>)
#include <win/kernel/file.h>
#endif
#if __has_include(<win/kernel/mapping.h>)
#include <win/kernel/mapping.h>
#endif
#if __has_include(<win/kernel/profile.h>)
#include <win/kernel/profile.h>
#endif
#if __has_include(<win/kernel/sync.h>)
#include <win/kernel/sync.h>
#endif
#if __has_include(<win/kernel/thread.h>)
#include <win/kernel/thread.h>
#endif
#if __has_include(<win/kernel/time.h>)
#include <win/kernel/time.h>
#endif
#if __has_include(<win/kernel/module.h>)
#include <win/kernel/module.h>
#endif
#if __has_include(<win/kernel/process.h>)
#include <win/kernel/process.h>
#endif

// IP Helper: the machine's IPv4 address table.
#pragma once

#include <win/types.h>

#ifndef ANY_SIZE
#define ANY_SIZE 1
#endif

typedef ULONG IF_INDEX;

// wType bits of an address row.
#define MIB_IPADDR_PRIMARY 0x0001
#define MIB_IPADDR_DYNAMIC 0x0004
#define MIB_IPADDR_DISCONNECTED 0x0008
#define MIB_IPADDR_DELETED 0x0040
#define MIB_IPADDR_TRANSIENT 0x0080

// Addresses and masks in network byte order.
typedef struct _MIB_IPADDRROW {
  DWORD dwAddr;
  IF_INDEX dwIndex;
  DWORD dwMask;
  DWORD dwBCastAddr;
  DWORD dwReasmSize;
  unsigned short unused1;
  unsigned short wType;
} MIB_IPADDRROW, *PMIB_IPADDRROW;

typedef struct _MIB_IPADDRTABLE {
  DWORD dwNumEntries;
  MIB_IPADDRROW table[ANY_SIZE];
} MIB_IPADDRTABLE, *PMIB_IPADDRTABLE;

static_assert(sizeof(MIB_IPADDRROW) == 24 && offsetof(MIB_IPADDRROW, wType) == 22);
static_assert(sizeof(MIB_IPADDRTABLE) == 28 && offsetof(MIB_IPADDRTABLE, table) == 4);

extern "C" {
// Size-then-data: a table too small for the rows (or none) gives
// ERROR_INSUFFICIENT_BUFFER with the size needed in *size. With order TRUE
// the rows are sorted by address, ascending.
WINP_API DWORD GetIpAddrTable(PMIB_IPADDRTABLE table, PULONG size, BOOL order);
}

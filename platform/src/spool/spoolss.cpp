// spoolss.dll: the spooler's own library, which driver UI libraries load by
// name for RevertToPrinterSelf and ImpersonatePrinterClient.
#include <win/spool.h>
#include <winp/spool.h>

WIN_EXPORT HANDLE WINAPI RevertToPrinterSelf() { return winp::revert_to_printer_self(); }
WIN_EXPORT BOOL WINAPI ImpersonatePrinterClient(HANDLE hToken) { return winp::impersonate_printer_client(hToken); }

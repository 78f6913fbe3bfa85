// The driver's entry point: called by the system loader, or by the
// crash-dump stack with NULL arguments. The loader finds it by its plain
// name, so it has C linkage.
#pragma once

#include <storport.h>

extern "C" ULONG DriverEntry(PVOID DriverObject, PVOID RegistryPath);

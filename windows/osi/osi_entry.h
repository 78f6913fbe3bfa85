// The driver's entry point: called by the system loader, or by the
// crash-dump stack with NULL arguments.
#pragma once

#include <storport.h>

ULONG DriverEntry(PVOID DriverObject, PVOID RegistryPath);

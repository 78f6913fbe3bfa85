// The configuration template and the registry reader that fills it at
// driver entry: defaults first, then every value under the service's
// "\Parameters" key and its subkeys. The dump build uses fixed defaults.
#pragma once

#include <storport.h>
#include <wdm.h>

#include "dfl_build.h"
#include "dfl_config.h"
#include "dfl_types.h"

DFL_BEGIN

#define OSI_REGISTRY_PATH_SIZE 256
#define OSI_SERVICE_NAME_SIZE  32
// Deepest subkey level walked below "\Parameters".
#define OSI_REGISTRY_MAX_DEPTH 4

extern DflConfig_t gConfigTemplate;

#if DFL_DUMP_BUILD
// The gDump* limits are declared with the configuration record.
void osi_set_default_config_h(DflConfig_t* pTemplate);
#else
extern char gRegistryPath[OSI_REGISTRY_PATH_SIZE];
extern char gServiceName[OSI_SERVICE_NAME_SIZE];

void osi_set_default_config(DflConfig_t* pTemplate);
// Keeps the registry path (gRegistryPath) and its last component, the
// service name (gServiceName), both cut to their buffers.
void osi_get_service_name(PCUNICODE_STRING pRegistryPath);
// Builds the service's "\Parameters" key path from gServiceName into
// pPathBuffer (OSI_REGISTRY_PATH_SIZE bytes) and walks it.
NTSTATUS ReadRegistryConfig(DflConfig_t* pTemplate, char* pPathBuffer);
// Parses the values of one key, then walks its subkeys; depth is the key's
// level below "\Parameters" (0 for that key itself).
NTSTATUS RegEnumeratedKeys(DflConfig_t* pTemplate, const char* pKeyPath, const char* pUpCatalogyKey,
                           u32 depth);
// One "name=value" text of the key named by pUpCatalogyKey.
void SetRegConfigurationValue(DflConfig_t* pTemplate, const char* pText,
                              const char* pUpCatalogyKey);
// REG_SZ: *pLengthOrDword is the size of pBuffer in, the text length out;
// a text must fit with its terminator. REG_BINARY: the size of pBuffer in,
// the bytes copied out. REG_DWORD: the value out, pBuffer unused.
BOOLEAN ReadRegistry(ULONG valueType, ULONG relativeTo, const char* pValueName,
                     const char* pKeyPath, ULONG* pLengthOrDword, void* pBuffer);
BOOLEAN osi_read_registry_dword(const char* pKeyPath, const char* pValueName, u32* pValue);
// *pLength: the room for the text in, its length out.
BOOLEAN osi_read_registry_string(const char* pKeyPath, const char* pValueName, u32* pLength,
                                 char* pDestination, u32 destinationSize);
#endif

DFL_END

#include "OidAnswer.h"

#include "KvmpaTrace.h"

NDIS_STATUS answerOid(const void* data, ULONG size, PVOID buffer, ULONG length, PULONG bytesWritten, PULONG bytesNeeded)
{
  if (length < size) {
    return refuseShortBuffer(size, bytesWritten, bytesNeeded);
  }
  RtlCopyMemory(buffer, data, size);
  *bytesWritten = size;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS refuseShortBuffer(ULONG size, PULONG bytesDone, PULONG bytesNeeded)
{
  *bytesNeeded = size;
  *bytesDone = 0;
  return NDIS_STATUS_INVALID_LENGTH;
}

const char* coStatisticsName(NDIS_OID oid)
{
  switch (oid) {
  case OID_GEN_CO_XMIT_PDUS_OK:
    return "case OID_GEN_CO_XMIT_PDUS_OK";
  case OID_GEN_CO_RCV_PDUS_OK:
    return "OID_GEN_CO_RCV_PDUS_OK";
  case OID_GEN_CO_XMIT_PDUS_ERROR:
    return "OID_GEN_CO_XMIT_PDUS_ERROR";
  case OID_GEN_CO_RCV_PDUS_ERROR:
    return "OID_GEN_CO_RCV_PDUS_ERROR";
  case OID_GEN_CO_RCV_PDUS_NO_BUFFER:
    return "OID_GEN_CO_RCV_PDUS_NO_BUFFER";
  case OID_GEN_CO_BYTES_XMIT:
    return "OID_GEN_CO_BYTES_XMIT";
  case OID_GEN_CO_BYTES_RCV:
    return "OID_GEN_CO_BYTES_RCV";
  case OID_GEN_CO_RCV_CRC_ERROR:
    return "OID_GEN_CO_RCV_CRC_ERROR";
  default:
    return nullptr;
  }
}

NDIS_STATUS unsupportedRequest(NDIS_REQUEST_TYPE type)
{
  MPTRACE(MP_ERROR, dbError, "! unsupported ndis request type %X", type);
  return NDIS_STATUS_NOT_SUPPORTED;
}

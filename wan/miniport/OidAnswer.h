// The length rule of every OID answer of kvmpa: a buffer of at least the answer's size receives it, a shorter
// one nothing, with the size needed.
#pragma once

#include <ndis.h>

NDIS_STATUS answerOid(const void* data, ULONG size, PVOID buffer, ULONG length, PULONG bytesWritten,
                      PULONG bytesNeeded);

inline NDIS_STATUS answerOid(ULONG value, PVOID buffer, ULONG length, PULONG bytesWritten, PULONG bytesNeeded)
{
  return answerOid(&value, sizeof(value), buffer, length, bytesWritten, bytesNeeded);
}

// The answer, with its error line, to a request type kvmpa does not serve.
NDIS_STATUS unsupportedRequest(NDIS_REQUEST_TYPE type);

// What a request whose buffer is shorter than size gets: nothing read or written, and the size needed.
NDIS_STATUS refuseShortBuffer(ULONG size, PULONG bytesDone, PULONG bytesNeeded);

// The trace text of the eight OID_GEN_CO statistics OIDs that adapter and VC answer with 0, or NULL.
const char* coStatisticsName(NDIS_OID oid);

// The dispatch of a request by its type, shared by the adapter and the VC: a statistics query is answered as a
// query first, and by queryStatistics only when the query did not answer it.
template <class TARGET>
NDIS_STATUS dispatchRequest(TARGET& target, PNDIS_REQUEST request)
{
  auto& query = request->DATA.QUERY_INFORMATION;
  auto& set = request->DATA.SET_INFORMATION;
  PVOID buffer = query.InformationBuffer;
  ULONG length = query.InformationBufferLength;
  PULONG written = reinterpret_cast<PULONG>(&query.BytesWritten);
  PULONG needed = reinterpret_cast<PULONG>(&query.BytesNeeded);
  switch (request->RequestType) {
  case NdisRequestQueryInformation:
    return target.queryInformation(query.Oid, buffer, length, written, needed);
  case NdisRequestSetInformation:
    return target.setInformation(set.Oid, set.InformationBuffer, set.InformationBufferLength,
                                 reinterpret_cast<PULONG>(&set.BytesRead), reinterpret_cast<PULONG>(&set.BytesNeeded));
  case NdisRequestQueryStatistics: {
    NDIS_STATUS status = target.queryInformation(query.Oid, buffer, length, written, needed);
    if (status == NDIS_STATUS_SUCCESS || status == NDIS_STATUS_PENDING || status == NDIS_STATUS_INVALID_LENGTH) {
      return status;
    }
    return target.queryStatistics(query.Oid, buffer, length, written, needed);
  }
  default:
    return unsupportedRequest(request->RequestType);
  }
}

#include "CBroadcast.h"

#include "CCApplication.h"
#include "CCapiManager.h"
#include "CCapiMessageBuilder.h"
#include "CListenDescriptor.h"
#include "CPlci.h"
#include "CTransferControlBlock.h"
#include "CapiTraceBits.h"

namespace {

constexpr ULONG RejectOffset = 12;
constexpr ULONG AnswersPerEntry = 2;
constexpr USHORT CapiReasonNormalClearing = 0x3490;
constexpr USHORT CapiReasonAnotherApplication = 0x3304;

template <class... Arguments>
void trace(const char* format, Arguments... arguments)
{
  capiTrace(CAPI_DBG_BROADCAST, format, arguments...);
}

} // namespace

CBroadcast::CBroadcast(CCapiManager* manager, ULONG callReference)
    : m_link{}, m_manager(manager), m_complete(0), m_alertSent(0), m_entries(0), m_accepted(0), m_rejected(0),
      m_connectResponses(0), m_entry{}, m_callReference(callReference)
{
}

bool CBroadcast::addApplication(CCApplication* application, CListenDescriptor* descriptor)
{
  if (m_entries == MaxEntries || descriptor->plci() == nullptr) {
    return false;
  }
  Entry& entry = m_entry[m_entries];
  entry = {};
  entry.applicationId = application->applicationId();
  entry.plci = descriptor->plci()->value();
  trace("add application %p, ID %d to broadcast %p", application, entry.applicationId, this);
  trace(" listen descriptor %p, plci %.08X", descriptor, entry.plci);
  ++m_entries;
  return true;
}

ULONG CBroadcast::findEntry(USHORT applicationId, ULONG plci) const
{
  for (ULONG index = 0; index < m_entries; ++index) {
    const Entry& entry = m_entry[index];
    // An entry that has given all its answers takes no more: the winner's later messages belong to its call.
    if (plci != 0 && entry.applicationId == applicationId && entry.plci == plci && entry.answers < AnswersPerEntry) {
      return index;
    }
  }
  return MaxEntries;
}

CPlci* CBroadcast::entryPlci(const Entry& entry) const
{
  CCApplication* application = m_manager->application(entry.applicationId);
  if (application == nullptr) {
    return nullptr;
  }
  ULONG value = entry.plci;
  return findUnderLock<CPlci>(globalPlciList(), [application, value](CPlci* plci) {
    return plci->application() == application && plci->value() == value && plci->isIncoming();
  });
}

void CBroadcast::signalDisconnect(Entry& entry, USHORT reason)
{
  entry.disconnectGiven = 1;
  if (CPlci* plci = entryPlci(entry)) {
    plci->signalDisconnect(reason);
  }
}

bool CBroadcast::connectResponse(CTransferControlBlock* block)
{
  PUCHAR message = block->message();
  ++m_connectResponses;
  trace("CBroadcast::connectResponse() %p enter, (%d from %d)", this, m_connectResponses, m_entries);
  bool send = false;
  USHORT applicationId = capiReadWord(message + CAPI_OFFSET_APPL_ID);
  ULONG plciValue = capiReadDword(message + CAPI_OFFSET_ADDRESS);
  ULONG index = findEntry(applicationId, plciValue);
  if (index == MaxEntries) {
    trace("broadcast not found for plci %X, app %d", plciValue, applicationId);
  } else {
    Entry& entry = m_entry[index];
    ++entry.answers;
    entry.responded = 1;
    CPlci* plci = entryPlci(entry);
    if (m_entries == 1) {
      trace("broadcast %p found for connectResponse only for one application %p and PLCI %p (%.08X)", this,
            m_manager->application(applicationId), plci, plciValue);
      ++entry.answers;
      if (plci != nullptr) {
        plci->putMessage(block);
      }
      send = true;
    } else if (capiReadWord(message + RejectOffset) == 0) {
      ++m_accepted;
      if (m_accepted == 1 && !entry.disconnectGiven) {
        ++entry.answers;
        trace("First broadcast accepted response, the app accept the call, send DISC IND to each other");
        if (plci != nullptr) {
          plci->putMessage(block);
        }
        disconnectOthers(index);
        send = true;
      } else {
        trace("ignore accept call (%d %d %d %d), disconnect already signaled to app", m_entries, m_accepted, m_rejected,
              m_connectResponses);
      }
    } else {
      ++m_rejected;
      trace("Call not accepted, simulate disconnect Indication");
      if (!entry.disconnectGiven) {
        signalDisconnect(entry, CapiReasonNormalClearing);
      }
      if (m_connectResponses >= m_entries && m_accepted == 0) {
        trace("brodcast %p, no application has accept this call", this);
        send = true;
      }
    }
  }
  m_complete = isComplete() ? 1 : 0;
  trace("CBroadcast::connectResponse() %p, exit %s send to L1", this, send ? "" : "not");
  return send;
}

bool CBroadcast::alertRequest(CTransferControlBlock* block)
{
  PUCHAR message = block->message();
  ULONG index = findEntry(capiReadWord(message + CAPI_OFFSET_APPL_ID), capiReadDword(message + CAPI_OFFSET_ADDRESS));
  // ALERTING only while nobody has taken the call.
  if (index == MaxEntries || m_alertSent || m_accepted != 0) {
    trace("ALERT already sent to DSS1, ignore request");
    return false;
  }
  m_entry[index].alerted = 1;
  m_alertSent = 1;
  trace("First ALERT for broadcast, send alert now to DSS1 layer");
  return true;
}

void CBroadcast::disconnectResponse(CTransferControlBlock* block)
{
  PUCHAR message = block->message();
  ULONG plciValue = capiReadDword(message + CAPI_OFFSET_ADDRESS);
  trace("CBroadcast::disconnectResponse() %p enter, plci no %.08X", this, plciValue);
  ULONG index = findEntry(capiReadWord(message + CAPI_OFFSET_APPL_ID), plciValue);
  if (index == MaxEntries) {
    trace("No descriptor found");
  } else {
    Entry& entry = m_entry[index];
    entry.answers += entry.responded ? 1 : AnswersPerEntry;
  }
  m_complete = isComplete() ? 1 : 0;
  trace("CBroadcast::disconnectResponse() %p exit", this);
}

void CBroadcast::disconnectIndication()
{
  trace("CBroadcast::disconnectIndication() enter");
  dump();
  for (ULONG index = 0; index < m_entries; ++index) {
    if (!m_entry[index].disconnectGiven) {
      signalDisconnect(m_entry[index], 0);
    }
  }
  m_complete = isComplete() ? 1 : 0;
  trace("CBroadcast::disconnectIndication() exit");
}

void CBroadcast::disconnectOthers(ULONG winner)
{
  for (ULONG index = 0; index < m_entries; ++index) {
    Entry& entry = m_entry[index];
    if (index == winner || entry.disconnectGiven) {
      continue;
    }
    trace("app %d, generate disconnect for plci %p ID %08x", entry.applicationId, entryPlci(entry), entry.plci);
    signalDisconnect(entry, CapiReasonAnotherApplication);
  }
}

void CBroadcast::forgetApplication(ULONG applicationId)
{
  for (ULONG index = 0; index < m_entries; ++index) {
    Entry& entry = m_entry[index];
    if (entry.applicationId == applicationId) {
      // Counted as responded, so that the others' last rejection still goes to the line.
      if (!entry.responded) {
        entry.responded = 1;
        ++m_connectResponses;
      }
      entry.answers = AnswersPerEntry;
      entry.disconnectGiven = 1;
    }
  }
  m_complete = isComplete() ? 1 : 0;
}

bool CBroadcast::isComplete()
{
  ULONG sum = 0;
  for (ULONG index = 0; index < m_entries; ++index) {
    sum += m_entry[index].answers;
  }
  trace("%d responses found from expected %d", sum, AnswersPerEntry * m_entries);
  if (sum < AnswersPerEntry * m_entries) {
    return false;
  }
  trace("All responses received for broadcast, broadcast now terminated");
  return true;
}

void CBroadcast::dump()
{
  trace("Broadcast CR %X", m_callReference);
  trace("  app found %d, response count %d", m_entries, m_connectResponses);
  for (ULONG index = 0; index < m_entries; ++index) {
    const Entry& entry = m_entry[index];
    trace("   app    %p ID %X", m_manager->application(entry.applicationId), entry.applicationId);
    trace("   plci   %p ID %X", entryPlci(entry), entry.plci);
    trace("   answer count %d,send disc ind %d,connect response %d", entry.answers, entry.disconnectGiven,
          entry.responded);
  }
}

// Message queues and the message functions of user32. A thread that waits for a message, or for the answer to a
// message it sent, waits on its own condition under the dispatcher lock; whatever queues work for it wakes it.
#include "MessageQueue.h"

#include <algorithm>

#include "Window.h"

namespace {

// Leaked on purpose, as the window table: threads may still end while the process's destructors run.
std::map<DWORD, std::unique_ptr<CMessageQueue>>& Queues()
{
  static auto* queues = new std::map<DWORD, std::unique_ptr<CMessageQueue>>();
  return *queues;
}

// Set while the thread runs a message another thread sent.
thread_local bool t_InSentMessage = false;

// The filter of GetMessageA and PeekMessageA: NULL takes every message of the thread, (HWND)-1 only thread
// messages, a window only its own.
bool PassesFilter(const MSG& message, HWND window, UINT filterMin, UINT filterMax)
{
  if (window == reinterpret_cast<HWND>(-1)) {
    if (message.hwnd != nullptr) {
      return false;
    }
  } else if (window != nullptr && message.hwnd != window) {
    return false;
  }
  if (filterMin == 0 && filterMax == 0) {
    return true;
  }
  return message.message >= filterMin && message.message <= filterMax;
}

MSG MakeMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
  MSG msg = {};
  msg.hwnd = window;
  msg.message = message;
  msg.wParam = wParam;
  msg.lParam = lParam;
  msg.time = GetTickCount();
  return msg;
}

// The core of GetMessageA (wait) and PeekMessageA: sent messages run first, then a posted one is taken.
bool ReceiveMessage(LPMSG message, HWND window, UINT filterMin, UINT filterMax, bool remove, bool wait)
{
  std::unique_lock<std::mutex> lock(CDispatcher::Lock());
  CMessageQueue* queue = CMessageQueue::Current();
  for (;;) {
    while (queue->HasSentMessages()) {
      queue->ReplyToSentMessage(lock);
    }
    if (queue->TakePosted(message, window, filterMin, filterMax, remove)) {
      return true;
    }
    if (!wait) {
      return false;
    }
    CProcessClock::Block(lock, queue->Thread(), CLOCK_DEADLINE());
  }
}

// The window's owner queue and the window, or NULL with the error set.
std::shared_ptr<WINDOW> FindTarget(HWND hWnd, CMessageQueue** owner)
{
  std::shared_ptr<WINDOW> window = CWindowTable::Find(hWnd);
  if (window == nullptr || window->Destroying) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  *owner = CMessageQueue::OfThread(window->OwnerThreadId);
  return *owner == nullptr ? nullptr : window;
}

// SendMessageA and SendMessageTimeoutA. A window of another thread gets the message queued to its owner; the
// sender answers the messages sent to itself while it waits, so that two threads sending to each other go on.
bool SendCore(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, DWORD milliseconds, LRESULT* result)
{
  *result = 0;
  std::unique_lock<std::mutex> lock(CDispatcher::Lock());
  CMessageQueue* owner = nullptr;
  std::shared_ptr<WINDOW> window = CWindowTable::Find(hWnd);
  if (window == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  if (window->OwnerThreadId == GetCurrentThreadId()) {
    lock.unlock();
    *result = CallWindowProcedure(window, Msg, wParam, lParam);
    return true;
  }
  window = FindTarget(hWnd, &owner);
  if (window == nullptr) {
    return false;
  }
  CMessageQueue* self = CMessageQueue::Current();
  auto sent = std::make_shared<SENT_MESSAGE>();
  sent->Window = hWnd;
  sent->Message = Msg;
  sent->WParam = wParam;
  sent->LParam = lParam;
  sent->Sender = self->Thread();
  owner->Send(sent);
  const CLOCK_DEADLINE deadline = CProcessClock::DeadlineAfter(milliseconds);
  while (!sent->Done) {
    if (self->HasSentMessages()) {
      self->ReplyToSentMessage(lock);
      continue;
    }
    if (!CProcessClock::Block(lock, self->Thread(), deadline) && !sent->Done) {
      sent->Sender = nullptr;
      SetLastError(ERROR_TIMEOUT);
      return false;
    }
  }
  sent->Sender = nullptr;
  *result = sent->Result;
  return true;
}

BOOL PostToQueue(CMessageQueue* queue, const MSG& message)
{
  queue->Post(message);
  return TRUE;
}

} // namespace

CMessageQueue* CMessageQueue::Current()
{
  CWin32Thread* thread = CWin32Thread::Current();
  std::unique_ptr<CMessageQueue>& queue = Queues()[thread->m_ThreadId];
  if (queue == nullptr) {
    queue = std::make_unique<CMessageQueue>(thread);
  }
  return queue.get();
}

CMessageQueue* CMessageQueue::OfThread(DWORD threadId)
{
  auto it = Queues().find(threadId);
  return it == Queues().end() ? nullptr : it->second.get();
}

void CMessageQueue::EndThread(CWin32Thread* thread)
{
  CWindowTable::EndThread(thread->m_ThreadId);
  auto it = Queues().find(thread->m_ThreadId);
  if (it == Queues().end()) {
    return;
  }
  for (const auto& sent : it->second->m_Sent) {
    sent->Done = true;
    if (sent->Sender != nullptr) {
      CProcessClock::Wake(sent->Sender);
    }
  }
  Queues().erase(it);
}

void CMessageQueue::Post(const MSG& message)
{
  m_Posted.push_back(message);
  CProcessClock::Wake(m_Thread);
}

void CMessageQueue::PostQuit(INT exitCode)
{
  m_QuitPosted = true;
  m_QuitCode = exitCode;
  CProcessClock::Wake(m_Thread);
}

void CMessageQueue::Send(const std::shared_ptr<SENT_MESSAGE>& message)
{
  m_Sent.push_back(message);
  CProcessClock::Wake(m_Thread);
}

void CMessageQueue::ForgetWindow(HWND window)
{
  std::erase_if(m_Posted, [window](const MSG& message) { return message.hwnd == window; });
}

void CMessageQueue::ReplyToSentMessage(std::unique_lock<std::mutex>& lock)
{
  std::shared_ptr<SENT_MESSAGE> sent = m_Sent.front();
  m_Sent.pop_front();
  std::shared_ptr<WINDOW> window = CWindowTable::Find(sent->Window);
  LRESULT result = 0;
  // A sender that gave up still has its message run, as on Windows; only the answer is dropped.
  if (window != nullptr) {
    lock.unlock();
    const bool outer = t_InSentMessage;
    t_InSentMessage = true;
    result = CallWindowProcedure(window, sent->Message, sent->WParam, sent->LParam);
    t_InSentMessage = outer;
    lock.lock();
  }
  sent->Result = result;
  sent->Done = true;
  if (sent->Sender != nullptr) {
    CProcessClock::Wake(sent->Sender);
  }
}

bool CMessageQueue::TakePosted(LPMSG message, HWND window, UINT filterMin, UINT filterMax, bool remove)
{
  auto it = std::find_if(m_Posted.begin(), m_Posted.end(),
                         [&](const MSG& posted) { return PassesFilter(posted, window, filterMin, filterMax); });
  if (it != m_Posted.end()) {
    *message = *it;
    if (remove) {
      m_Posted.erase(it);
    }
    return true;
  }
  // WM_QUIT comes once the posted messages before it are taken.
  if (m_QuitPosted && ((filterMin == 0 && filterMax == 0) || (WM_QUIT >= filterMin && WM_QUIT <= filterMax))) {
    *message = MakeMessage(nullptr, WM_QUIT, static_cast<WPARAM>(m_QuitCode), 0);
    if (remove) {
      m_QuitPosted = false;
    }
    return true;
  }
  return false;
}

extern "C" {

LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
  LRESULT result;
  SendCore(hWnd, Msg, wParam, lParam, INFINITE, &result);
  return result;
}

LRESULT WINAPI SendMessageTimeoutA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT, UINT uTimeout,
                                   PDWORD_PTR lpdwResult)
{
  LRESULT result;
  const bool answered = SendCore(hWnd, Msg, wParam, lParam, uTimeout, &result);
  if (lpdwResult != nullptr) {
    *lpdwResult = static_cast<DWORD_PTR>(result);
  }
  return answered ? TRUE : FALSE;
}

BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
  std::lock_guard<std::mutex> guard(CDispatcher::Lock());
  if (hWnd == nullptr) {
    return PostToQueue(CMessageQueue::Current(), MakeMessage(nullptr, Msg, wParam, lParam));
  }
  CMessageQueue* owner = nullptr;
  if (FindTarget(hWnd, &owner) == nullptr) {
    return FALSE;
  }
  return PostToQueue(owner, MakeMessage(hWnd, Msg, wParam, lParam));
}

BOOL WINAPI PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam)
{
  std::lock_guard<std::mutex> guard(CDispatcher::Lock());
  CMessageQueue* queue = CMessageQueue::OfThread(idThread);
  if (queue == nullptr) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  return PostToQueue(queue, MakeMessage(nullptr, Msg, wParam, lParam));
}

VOID WINAPI PostQuitMessage(INT nExitCode)
{
  std::lock_guard<std::mutex> guard(CDispatcher::Lock());
  CMessageQueue::Current()->PostQuit(nExitCode);
}

BOOL WINAPI GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax)
{
  if (lpMsg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (hWnd != nullptr && hWnd != reinterpret_cast<HWND>(-1) && !IsWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  ReceiveMessage(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true, true);
  return lpMsg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL WINAPI PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg)
{
  if (lpMsg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return ReceiveMessage(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0, false) ? TRUE : FALSE;
}

BOOL WINAPI TranslateMessage(CONST MSG*)
{
  return FALSE;
}

LRESULT WINAPI DispatchMessageA(CONST MSG* lpMsg)
{
  if (lpMsg == nullptr || lpMsg->hwnd == nullptr) {
    return 0;
  }
  std::shared_ptr<WINDOW> window;
  {
    std::lock_guard<std::mutex> guard(CDispatcher::Lock());
    window = CWindowTable::Find(lpMsg->hwnd);
  }
  if (window == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return CallWindowProcedure(window, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

BOOL WINAPI InSendMessage(VOID)
{
  return t_InSentMessage ? TRUE : FALSE;
}

} // extern "C"

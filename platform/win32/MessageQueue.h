// The message queue of one thread: messages posted to it or to its windows, and messages other threads sent to
// its windows, which run inside its GetMessageA, PeekMessageA or own SendMessageA while their senders block.
// Every queue and window of the process is guarded by the dispatcher lock, so that a thread waits for messages
// and for objects on the same condition.
#pragma once

#include <deque>
#include <map>
#include <memory>

#include <windows.h>

#include "Win32Thread.h"

// A message sent from another thread; shared, since a sender that times out leaves it behind.
struct SENT_MESSAGE {
  HWND Window;
  UINT Message;
  WPARAM WParam;
  LPARAM LParam;
  LRESULT Result = 0;
  bool Done = false;
  // NULL once the sender no longer waits.
  CWin32Thread* Sender = nullptr;
};

class CMessageQueue {
public:
  explicit CMessageQueue(CWin32Thread* thread) : m_Thread(thread) {}

  // With the dispatcher lock held. The calling thread's queue, made on first use.
  static CMessageQueue* Current();
  static CMessageQueue* OfThread(DWORD threadId);
  // At the end of a thread: its pending senders are answered 0 and its queue goes.
  static void EndThread(CWin32Thread* thread);

  void Post(const MSG& message);
  void PostQuit(INT exitCode);
  void Send(const std::shared_ptr<SENT_MESSAGE>& message);
  // Removes every posted message of the window.
  void ForgetWindow(HWND window);
  bool HasSentMessages() const { return !m_Sent.empty(); }
  // Runs the oldest sent message; the lock is released while its window procedure runs.
  void ReplyToSentMessage(std::unique_lock<std::mutex>& lock);
  // The first posted message that passes the filter (or WM_QUIT), removed when asked; false when there is none.
  bool TakePosted(LPMSG message, HWND window, UINT filterMin, UINT filterMax, bool remove);

  CWin32Thread* Thread() const { return m_Thread; }

private:
  CWin32Thread* const m_Thread;
  std::deque<MSG> m_Posted;
  std::deque<std::shared_ptr<SENT_MESSAGE>> m_Sent;
  bool m_QuitPosted = false;
  INT m_QuitCode = 0;
};

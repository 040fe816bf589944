#include "CListenDescriptor.h"

#include "CCapiMessageBuilder.h"

CListenDescriptor::CListenDescriptor(const UCHAR* listenReq)
    : m_link{}, m_controller(capiReadDword(listenReq + ParameterOffset)),
      m_infoMask(capiReadDword(listenReq + ParameterOffset + 4)),
      m_cipMask(capiReadDword(listenReq + ParameterOffset + 8)),
      m_cipMask2(capiReadDword(listenReq + ParameterOffset + 12)), m_plci(nullptr)
{
}

bool CListenDescriptor::sameParameters(const UCHAR* listenReq) const
{
  return capiReadDword(listenReq + ParameterOffset) == m_controller &&
         capiReadDword(listenReq + ParameterOffset + 4) == m_infoMask &&
         capiReadDword(listenReq + ParameterOffset + 8) == m_cipMask &&
         capiReadDword(listenReq + ParameterOffset + 12) == m_cipMask2;
}

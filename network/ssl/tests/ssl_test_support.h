/*
 * Runs TLS handshakes between two handlers in one process, with strings in place of a network.
 * Handlers come from MakeHandler and can be given a certificate through GiveCertificate before a
 * BindingSide is built around each. Pump turns the bytes in a side's inbox into bytes to send, and
 * BindingHandshake carries those across until both sides are complete, one fails or the rounds run
 * out. CVerifySink takes no part in that exchange: it records what a verification event carried
 * and lets the test act inside it.
 */
#pragma once

// Support of the plug-in's tests: a stand-in lower socket, handshakes between two handlers' bindings in
// memory, and a sink that answers the verification events as told.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ssl_handler.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/string_setter.h"
#include "tavrin_test/host_core.h"
#include "tavrin_test/test_certs.h"

namespace ssl_test {

using tavrin_test::Str;

// A lower socket that answers only what the handler forwards.
class CLowerSocket final : public vesksdk::CComObjectChain<CLowerSocket, vesksdk::CMultiThreadModelObject,
                                                           vesksdk::CVeskTcpSocketStub<>> {
public:
    HRESULT GetBlockSize(uint32_t* size) noexcept override {
        if (size != nullptr) *size = 0;
        return 0;
    }
};

inline CInterfacePtr<ssl::CVNetSslHandler> MakeHandler(const char* protocol = "tls") {
    auto lower = tavrin_test::Make<CLowerSocket, IVeskTcpSocket>();
    ISsl* face = nullptr;
    EXPECT_EQ(vesksdk::CreateObject<ssl::CVNetSslHandler>(&face, static_cast<IVeskRawSocket*>(lower.get()),
                                                          ssl::ProtocolText(protocol)),
              0);
    // The cast down is valid because the object was created as this very class just above.
    return CInterfacePtr<ssl::CVNetSslHandler>(static_cast<ssl::CVNetSslHandler*>(face), false);
}

// Gives the handler the certificate of a test file (PEM bundle or PKCS #12) through SetCryptContext.
inline HRESULT GiveCertificate(ssl::CVNetSslHandler* handler, const std::string& file,
                               const char* password = "", const char* target = "") {
    const std::string blob = tavrin_test::TestCerts::Get().Read(file);
    return handler->SetCryptContext(Str(target), nullptr, Str(blob), Str(password));
}

// One side's steps as the TLS socket makes them: {TOKEN: bytes}, {EMPTY} in; EXTRA run again; INCOMPLETE
// waits for more.
struct BindingSide {
    BindingSide(ssl::CVNetSslHandler* h, bool isServer, std::string name = {})
        : handler(h), server(isServer), target(std::move(name)) {}
    ssl::CVNetSslHandler* handler;
    bool server;
    std::string target;
    std::string inbox;
    bool started = false;
    bool complete = false;
    SECURITY_STATUS failure = 0;

    // Steps the binding until it completes, fails or needs bytes it does not have, and returns all
    // tokens made on the way. The token of a failing step is not among them.
    std::string Pump() {
        std::string sent;
        ssl::CSchannelInterface& b = handler->Binding();
        for (int guard = 0; guard < 64 && failure == 0 && !complete; ++guard) {
            // Only a client that has not started may step without input; a server, or a client
            // waiting for an answer, leaves the loop when its inbox is empty.
            const bool first = !server && !started;
            if (!first && inbox.empty()) break;
            // The second buffer goes in empty so that the step can mark it EXTRA and store there
            // how many bytes at the end of the inbox it did not use.
            SecBuffer in[2] = {{static_cast<ULONG>(inbox.size()), SECBUFFER_TOKEN, inbox.data()},
                               {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
            SecBuffer out[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc outDesc{SECBUFFER_VERSION, 2, out};
            SECURITY_STATUS s = 0;
            if (server) {
                s = b.ServerStep(0x811E, SECURITY_NATIVE_DREP, &inDesc, &outDesc);
            } else {
                s = b.ClientStep(target.empty() ? nullptr : target.c_str(), first ? 0x811C : 0x819C,
                                 SECURITY_NATIVE_DREP, first ? nullptr : &inDesc, &outDesc);
            }
            started = true;
            std::string token;
            // The token is copied and its buffer given back before the status is looked at, so a
            // failing step does not leak it.
            if (out[0].pvBuffer != nullptr) {
                token.assign(static_cast<const char*>(out[0].pvBuffer), out[0].cbBuffer);
                b.FreeBuffer(out[0].pvBuffer);
            }
            // -1 stands for no EXTRA buffer at all, which differs from an EXTRA buffer that counts
            // 0 bytes.
            const long extra = in[1].BufferType == SECBUFFER_EXTRA ? static_cast<long>(in[1].cbBuffer) : -1;
            // The inbox stays as it was, so the next Pump offers the same bytes again with the new
            // ones behind them.
            if (s == SEC_E_INCOMPLETE_MESSAGE) break;
            if (s != SEC_I_CONTINUE_NEEDED && s != SEC_E_OK) {
                failure = s;
                break;
            }
            sent += token;
            // EXTRA counts from the end: with 300 bytes in the inbox and 40 extra, the bytes from
            // offset 260 stay. Both conditions test extra first, so -1 is not turned into a huge
            // size.
            inbox = extra >= 0 && token.empty()  ? inbox.substr(inbox.size() - static_cast<size_t>(extra))
                    : s == SEC_E_OK && extra > 0 ? inbox.substr(inbox.size() - static_cast<size_t>(extra))
                                                 : std::string();
            if (s == SEC_E_OK) complete = true;
        }
        return sent;
    }
};

// The client pumps first because the server has nothing to answer yet. The limit of 32 rounds
// turns a handshake where both sides wait for each other into false instead of an endless loop.
inline bool BindingHandshake(BindingSide& client, BindingSide& server) {
    for (int round = 0; round < 32 && !(client.complete && server.complete); ++round) {
        server.inbox += client.Pump();
        client.inbox += server.Pump();
        if (client.failure != 0 || server.failure != 0) return false;
    }
    return client.complete && server.complete;
}

// Answers each verification event with a fixed result; may call VerifyPeerCertificate with ";context".
class CVerifySink final
    : public vesksdk::CComObject<CVerifySink, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t lparam2, IUnknown** object) noexcept override {
        if (message != MSG_REQUEST || object == nullptr) return E_NOTIMPL;
        CInterfaceQIPtr<IKeyvalSetter> set(*object);
        std::string type;
        vesksdk::GetKeyvalString(set.get(), ";dattype", &type);
        types.push_back(type);
        lastHandler = lparam2;
        vesksdk::CStringSetter context(1);
        contextLength = set->Get(Str(";context"), 0, 0, &context) == 0 ? context.Text().size() : 0;
        // The context's bytes are themselves a pointer, copied out only when their count fits one;
        // otherwise peer keeps its former value. No reference is taken on the certificate context.
        if (contextLength == sizeof(void*)) std::memcpy(&peer, context.Text().data(), sizeof peer);
        // The callback runs before answer is read, so it can still change the result of this very
        // event.
        if (onEvent) onEvent(set.get(), reinterpret_cast<ssl::CVNetSslHandler*>(lparam2));
        return answer;
    }
    HRESULT answer = E_NOTIMPL;
    std::vector<std::string> types;
    uint64_t lastHandler = 0;
    size_t contextLength = 0;
    const CERT_CONTEXT* peer = nullptr;
    std::function<void(IKeyvalSetter*, ssl::CVNetSslHandler*)> onEvent;
};

}  // namespace ssl_test

// Credentials: the certificate credential text, creation by method name, and the text form.
#include "engine/session/vd_credential.h"

#include "tests/support/tls_certs.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Turns credential texts into credentials and back, using certificate files made for the run. One
// authority with a client certificate, its key and a CRL is set up once for the suite and shared
// by the tests through a static pointer. The two table tests create a credential for each row,
// then check either the error or the getters, and write a successful credential back as text. The
// last test compares the parser with its missing-CRL rule switched on against ordinary creation,
// which fails on the same text.
struct VdCredential : ::testing::Test {
    static void SetUpTestSuite() {
        pki = new korvane_test::TestPki();
        pki->issue("client", "backup host");
        // A certificate of its own to revoke, so that the CRL can be written while the client's
        // certificate stays unrevoked.
        pki->issue("spare", "spare");
        pki->revoke("spare"); // writes the CRL file
    }
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
    }
    static korvane_test::TestPki *pki;
};
korvane_test::TestPki *VdCredential::pki = nullptr;

TEST_F(VdCredential, CertificateTexts) {
    const std::string ca = pki->ca_cert(), cert = pki->cert("client"), key = pki->key("client"),
                      crl = pki->crl();
    struct Case {
        const char *what;
        std::string text;
        // An empty string marks a failure that arises outside the credential code: only its error
        // code is compared, not its text.
        const char *error; // nullptr: made
        std::string crl;   // when made: the CRL file, "" for none
    };
    // The text is split at colons and empty pieces are dropped, so "::ca:::cert:key::" counts as
    // three files. Three or four are accepted. The nine short names stand for no files made here
    // and still get the count error, so the count is judged before anything is opened. The "C" and
    // "x" rows each have four pieces, pass the count, and fail on the length of a name.
    const Case cases[] = {
        {"two files", ca + ":" + cert, "Not enough files in the credential string."},
        {"three files", ca + ":" + cert + ":" + key, nullptr, ""},
        {"four files", ca + ":" + cert + ":" + key + ":" + crl, nullptr, crl},
        {"empty pieces", "::" + ca + ":::" + cert + ":" + key + "::", nullptr, ""},
        {"five files", ca + ":" + cert + ":" + key + ":" + crl + ":" + crl,
         "Too many files in the credential string."},
        {"nine files", "a1:b1:c1:d1:e1:f1:g1:h1:i1", "Too many files in the credential string."},
        {"nothing", "", "Not enough files in the credential string."},
        {"a one-character CRL", ca + ":" + cert + ":" + key + ":x",
         "File name invalid the credential string."},
        // No drive letters here: "C" is a file name of its own, and too short.
        {"a drive-letter form", "C:" + ca + ":" + cert + ":" + key,
         "File name invalid the credential string."},
        {"a missing file", ca + ":" + cert + ":" + pki->dir() + "/nothing.key", "",
         ""}, // the TLS context's own error
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vd_credential_t *cred = nullptr;
        zr_errstack_t *e =
            vd_credential_create_from_string(VD_SECURITY_METHOD_TLS_SHA256_AES256,
                                             VD_CREDENTIAL_FORMAT_FILES, c.text.c_str(), &cred);
        if (c.error != nullptr) {
            // A failed creation must leave the output pointer null.
            EXPECT_EQ(cred, nullptr);
            ASSERT_NE(e, nullptr);
            if (c.error[0] != 0) {
                EXPECT_EQ(zr_errstack_get_code(e), VD_CREDENTIAL_ERROR);
                EXPECT_EQ(zr_test::stack_lines(e), c.error);
            } else {
                // Count and names are in order in this row; the key file that does not exist is
                // noticed only when the TLS context is made.
                EXPECT_EQ(zr_errstack_get_code(e), ZR_SECURE_SOCKET_ERROR);
            }
            zr_errstack_destroy(e);
            continue;
        }
        ASSERT_ZR_OK(e);
        EXPECT_STREQ(vd_credential_get_cacert_file(cred), ca.c_str());
        EXPECT_STREQ(vd_credential_get_cert_file(cred), cert.c_str());
        EXPECT_STREQ(vd_credential_get_key_file(cred), key.c_str());
        const char *got_crl = vd_credential_get_crl_file(cred);
        // Without a CRL the getter returns null, which cannot be compared with a std::string, so
        // it is mapped to the empty string used in the table.
        EXPECT_EQ(got_crl != nullptr ? got_crl : "", c.crl);
        // The context is already there after creation, which is why a missing key file fails the
        // creation itself.
        EXPECT_NE(vd_credential_get_tls_context(cred), nullptr);
        zr_rope_t *text = vd_credential_to_text(cred);
        // The text comes back in the order CA, certificate, key, CRL. The "empty pieces" row
        // therefore returns as "ca:cert:key", without its extra colons.
        EXPECT_EQ(std::string(zr_rope_text(text)),
                  ca + ":" + cert + ":" + key + (c.crl.empty() ? "" : ":" + c.crl));
        zr_rope_destroy(text);
        vd_credential_destroy(cred);
    }
}

TEST_F(VdCredential, ByMethodName) {
    const std::string files = pki->ca_cert() + ":" + pki->cert("client") + ":" + pki->key("client");
    struct Case {
        const char *name;
        std::string text;
        // The marker works only because no method constant is 0; otherwise the None rows would be
        // taken for failures.
        uint32_t method; // 0: fails
        const char *error;
    };
    // Names match whatever their case. An empty name means None only with an empty text: with a
    // password it is an invalid method, while the spelled-out None reports that it takes no
    // password. Rows with three values leave `error` null.
    const Case cases[] = {
        {"None", "", VD_SECURITY_METHOD_NONE},
        {"nOnE", "", VD_SECURITY_METHOD_NONE},
        {"SYSTEM", "", VD_SECURITY_METHOD_SYSTEM},
        {"None", "secret", 0, "Security method does not take a password."},
        {"System", "secret", 0, "Security method does not take a password."},
        {"sha-des", "pw1", VD_SECURITY_METHOD_SHA_DES},
        {"SHA-AES", "pw2", VD_SECURITY_METHOD_SHA_AES},
        {"Sha-None", "", VD_SECURITY_METHOD_SHA_NONE},
        {"sha256-aes256", "pw3", VD_SECURITY_METHOD_SHA256_AES256},
        {"SHA256-NONE", "pw4", VD_SECURITY_METHOD_SHA256_NONE},
        {"tls-sha256-AES256", files, VD_SECURITY_METHOD_TLS_SHA256_AES256},
        {"TLS-SHA256-AES256", "a.pem:b.pem", 0, "Not enough files in the credential string."},
        {"", "", VD_SECURITY_METHOD_NONE},
        {"", "secret", 0, "Invalid security method."},
        {"Kerberos", "", 0, "Invalid security method."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.text);
        vd_credential_t *cred = nullptr;
        zr_errstack_t *e = vd_credential_create_by_name(c.name, c.text.c_str(), &cred);
        if (c.method == 0) {
            EXPECT_EQ(cred, nullptr);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(zr_errstack_get_code(e), VD_CREDENTIAL_ERROR);
            EXPECT_EQ(zr_test::stack_lines(e), c.error);
            zr_errstack_destroy(e);
            continue;
        }
        ASSERT_ZR_OK(e);
        EXPECT_EQ(vd_credential_get_method(cred), c.method);
        // Compares the method and not the spelling, since a row such as "nOnE" need not get its
        // own letters back.
        EXPECT_EQ(vd_security_method_from_name(vd_credential_get_method_name(cred)), c.method);
        // The method decides how the text is understood: for TLS it is a list of files, for the
        // others a password. None and System hold an empty password here, not a null one.
        if (c.method != VD_SECURITY_METHOD_TLS_SHA256_AES256) {
            EXPECT_EQ(vd_credential_get_format(cred), VD_CREDENTIAL_FORMAT_PASSWORD);
            EXPECT_EQ(vd_credential_get_password(cred), c.text);
        } else {
            EXPECT_EQ(vd_credential_get_format(cred), VD_CREDENTIAL_FORMAT_FILES);
        }
        zr_rope_t *text = vd_credential_to_text(cred);
        // Holds for the TLS row too, because its text has three pieces and no empty ones to drop.
        EXPECT_EQ(zr_rope_text(text), c.text);
        zr_rope_destroy(text);
        vd_credential_destroy(cred);
    }
}

TEST_F(VdCredential, TheMissingCrlRuleWarnsAndGoesOnWithoutIt) {
    // Has to exist before the parse, or the warning would go uncaught.
    zr_test::event_capture events;
    const std::string missing = pki->dir() + "/gone.pem";
    const std::string text =
        pki->ca_cert() + ":" + pki->cert("client") + ":" + pki->key("client") + ":" + missing;
    vd_credential_t *cred = nullptr;
    // Calls the parser directly because the rule is an argument of it, the `true` here, which the
    // ordinary creation function does not offer.
    ASSERT_ZR_OK(vd_credential_parse_certificate_text(VD_SECURITY_METHOD_TLS_SHA256_AES256,
                                                      VD_CREDENTIAL_FORMAT_FILES, text.c_str(),
                                                      true, &cred));
    // The credential is made from the first three files, and the path that could not be found is
    // not kept.
    EXPECT_EQ(vd_credential_get_crl_file(cred), nullptr);
    // Exactly one event: the missing file is reported once, and nothing else is logged on the way.
    ASSERT_EQ(events.count(), 1u);
    EXPECT_EQ(events.all()[0].level, ZR_EVENT_LEVEL_WARNING);
    EXPECT_EQ(events.all()[0].text, "Ignoring missing CRL file " + missing + ".");
    // Freed before the second call takes `cred` as its output again.
    vd_credential_destroy(cred);
    // With the rule off, as every caller has it, the missing CRL fails the credential.
    zr_errstack_t *e = vd_credential_create_from_string(
        VD_SECURITY_METHOD_TLS_SHA256_AES256, VD_CREDENTIAL_FORMAT_FILES, text.c_str(), &cred);
    ASSERT_NE(e, nullptr);
    // The same text that just passed now fails, and the error names the CRL's path, so it is clear
    // which of the four files is missing.
    EXPECT_EQ(zr_test::stack_lines(e), "Error reading security credential " + missing + ".");
    zr_errstack_destroy(e);
}

} // namespace

// The callBusiness_fzyw contract as the generated client code keeps it: what
// goes on the wire, and how the forms of out in a response arrive.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "hsm/hsm_namespaces.h"
#include "loopback_server.h"
#include "soapH.h"

namespace tolvar::test {
namespace {

// A generated-client call as the library makes it, with the out it left.
struct GeneratedCall {
    int result;
    std::optional<std::wstring> out;  // nullopt: out was null
};

GeneratedCall CallGenerated(const std::string& endpoint, std::wstring in0) {
    soap context;
    soap_set_namespaces(&context, hsm::HsmNamespaces());
    context.recv_timeout = context.send_timeout = 10;
    _ns1__callBusiness_USCOREfzyw request;
    request.in0 = &in0;
    _ns1__callBusiness_USCOREfzywResponse response;
    int result = soap_call___ns1__callBusiness_USCOREfzyw(&context, endpoint.c_str(), nullptr, &request,
                                                          response);
    GeneratedCall call{result, std::nullopt};
    if (response.out) call.out = *response.out;
    soap_destroy(&context);
    soap_end(&context);
    return call;
}

std::string Response(const std::string& content) {
    return HttpResponse("200 OK", Envelope(content));
}

TEST(SoapContract, RequestIsOnePostOfTheQualifiedOperationWithItsTextEscaped) {
    LoopbackServer server({Answer(Response(
        "<ns1:callBusiness_fzywResponse><ns1:out>ok</ns1:out></ns1:callBusiness_fzywResponse>"))});
    GeneratedCall call = CallGenerated(server.Endpoint(), L"<![CDATA[<A>x&amp;y</A>]]>");
    ASSERT_EQ(call.result, SOAP_OK);
    ASSERT_EQ(server.Requests().size(), 1u);
    const std::string request = server.Requests()[0];
    std::size_t bodyStart = request.find("\r\n\r\n");
    ASSERT_NE(bodyStart, std::string::npos);
    std::string headers = request.substr(0, bodyStart + 2);
    std::string body = request.substr(bodyStart + 4);

    EXPECT_EQ(headers.rfind("POST /WebServiceTz/services/callBusiness HTTP/1.1\r\n", 0), 0u) << headers;
    EXPECT_NE(headers.find("\r\nContent-Type: text/xml; charset=utf-8\r\n"), std::string::npos) << headers;
    EXPECT_NE(headers.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos)
        << headers;
    EXPECT_NE(headers.find("\r\nSOAPAction: \"\"\r\n"), std::string::npos) << headers;

    EXPECT_EQ(body.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << body;
    EXPECT_NE(body.find("xmlns:ns1=\"" TOLVAR_HSM_SERVICE_NAMESPACE "\""), std::string::npos) << body;
    EXPECT_NE(body.find("xmlns:ns2=\"" TOLVAR_HSM_SQL_NAMESPACE "\""), std::string::npos) << body;
    // The text is character data of in0, never a CDATA section of the envelope.
    EXPECT_NE(body.find("<SOAP-ENV:Body><ns1:callBusiness_fzyw><ns1:in0>"
                        "&lt;![CDATA[&lt;A&gt;x&amp;amp;y&lt;/A&gt;]]&gt;"
                        "</ns1:in0></ns1:callBusiness_fzyw></SOAP-ENV:Body>"),
              std::string::npos)
        << body;
    EXPECT_EQ(body.find("SOAP-ENV:Header"), std::string::npos) << body;
    EXPECT_EQ(body.find("encodingStyle"), std::string::npos) << body;
}

struct OutCase {
    const char* name;
    std::string responseContent;
    std::optional<std::wstring> out;
};

void PrintTo(const OutCase& c, std::ostream* os) { *os << c.name; }

class ResponseOutTest : public ::testing::TestWithParam<OutCase> {};

TEST_P(ResponseOutTest, ArrivesAsTheContractSays) {
    LoopbackServer server({Answer(Response(GetParam().responseContent))});
    GeneratedCall call = CallGenerated(server.Endpoint(), L"x");
    EXPECT_EQ(call.result, SOAP_OK);
    EXPECT_EQ(call.out, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ResponseOutTest,
    ::testing::Values(
        OutCase{"Text", "<ns1:callBusiness_fzywResponse><ns1:out>&lt;R&gt;\xE4\xB8\xAD</ns1:out>"
                        "</ns1:callBusiness_fzywResponse>",
                L"<R>\u4E2D"},
        OutCase{"EmptyIsAnEmptyText",
                "<ns1:callBusiness_fzywResponse><ns1:out></ns1:out></ns1:callBusiness_fzywResponse>", L""},
        OutCase{"SelfClosedIsAnEmptyText", "<ns1:callBusiness_fzywResponse><ns1:out/></ns1:callBusiness_fzywResponse>",
                L""},
        OutCase{"NilIsNull",
                "<ns1:callBusiness_fzywResponse><ns1:out xsi:nil=\"true\"/></ns1:callBusiness_fzywResponse>",
                std::nullopt},
        OutCase{"AbsentIsNull", "<ns1:callBusiness_fzywResponse></ns1:callBusiness_fzywResponse>", std::nullopt},
        OutCase{"OutOfAnotherNamespaceIsSkipped",
                "<ns1:callBusiness_fzywResponse><o:out xmlns:o=\"urn:other\">x</o:out>"
                "</ns1:callBusiness_fzywResponse>",
                std::nullopt},
        OutCase{"UndeclaredElementsAreSkipped",
                "<ns1:callBusiness_fzywResponse><ns1:extra>1</ns1:extra><ns1:out>v</ns1:out>"
                "</ns1:callBusiness_fzywResponse>",
                L"v"}),
    [](const ::testing::TestParamInfo<OutCase>& info) { return std::string(info.param.name); });

TEST(SoapContract, ResponseOfAServiceWithPrefixesOfItsOwnIsRead) {
    // Another SOAP stack's habits: its own envelope prefix, a default
    // namespace in place of ns1, a SOAP 1.1 envelope without an XML declaration.
    LoopbackServer server({Answer(HttpResponse(
        "200 OK",
        "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
        "<callBusiness_fzywResponse xmlns=\"" TOLVAR_HSM_SERVICE_NAMESPACE "\"><out>&lt;RETCODE&gt;1</out>"
        "</callBusiness_fzywResponse></soap:Body></soap:Envelope>"))});
    GeneratedCall call = CallGenerated(server.Endpoint(), L"x");
    EXPECT_EQ(call.result, SOAP_OK);
    EXPECT_EQ(call.out, std::optional<std::wstring>(L"<RETCODE>1"));
}

TEST(SoapContract, ResponseElementOfAnotherNamespaceDoesNotMatch) {
    LoopbackServer server({Answer(Response(
        "<o:callBusiness_fzywResponse xmlns:o=\"urn:other\"><o:out>x</o:out></o:callBusiness_fzywResponse>"))});
    GeneratedCall call = CallGenerated(server.Endpoint(), L"x");
    EXPECT_NE(call.result, SOAP_OK);
    EXPECT_EQ(call.out, std::nullopt);
}

}  // namespace
}  // namespace tolvar::test

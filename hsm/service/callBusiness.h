// The HSM service "callBusiness" as soapcpp2 reads it: SOAP 1.1 over HTTP,
// document/literal (wrapped), an empty SOAPAction for every operation. The
// build generates the client code of the library and the server code of the
// simulated service from this one header.
//
// The two namespace URIs below are the defaults. What goes on the wire is the
// namespace table that the code installs (hsm/hsm_namespaces.cpp), built from
// the settings TOLVAR_HSM_SERVICE_NAMESPACE and TOLVAR_HSM_SQL_NAMESPACE;
// soapcpp2 uses the URIs here only for files the build does not keep.

//gsoap ns2 schema namespace: http://sql.java
//gsoap ns2 schema elementForm: qualified
//gsoap ns2 schema attributeForm: unqualified

//gsoap ns1 schema namespace: http://webservice.tz
//gsoap ns1 schema elementForm: qualified
//gsoap ns1 schema attributeForm: unqualified

typedef std::wstring xsd__string;
typedef int xsd__int;

// The fault detail of a failed database call.
class ns2__SQLException {
 public:
    xsd__string *SQLState 0:1;
    xsd__int *errorCode 0:1;
    ns2__SQLException *nextException 0:1;
    struct soap *soap;
};
typedef ns2__SQLException _ns1__SQLException;

struct SOAP_ENV__Detail {
    _ns1__SQLException *ns1__SQLException;
    int __type;
    void *fault;
    _XML __any;
};

// Request and response elements. Every string child is nillable and always
// written: a null pointer goes out as xsi:nil, and comes in from a nil or an
// absent element.
class _ns1__callBusinessReturn { public: xsd__string *in0 nullptr 1:1; struct soap *soap; };
class _ns1__callBusinessReturnResponse { public: xsd__string *out nullptr 1:1; struct soap *soap; };
class _ns1__yh_USCOREsocket {
 public:
    xsd__string *in0 nullptr 1:1;
    xsd__string *in1 nullptr 1:1;
    xsd__int in2 1:1;
    struct soap *soap;
};
class _ns1__yh_USCOREsocketResponse { public: xsd__string *out nullptr 1:1; struct soap *soap; };
class _ns1__callBusinessPhoto { public: xsd__string *in0 nullptr 1:1; struct soap *soap; };
class _ns1__callBusinessPhotoResponse { public: xsd__string *out nullptr 1:1; struct soap *soap; };
class _ns1__callBusiness_USCOREapply { public: xsd__string *in0 nullptr 1:1; struct soap *soap; };
class _ns1__callBusiness_USCOREapplyResponse { public: xsd__string *out nullptr 1:1; struct soap *soap; };
class _ns1__callBusiness_USCOREaddzp { public: xsd__string *in0 nullptr 1:1; struct soap *soap; };
class _ns1__callBusiness_USCOREaddzpResponse { public: xsd__string *out nullptr 1:1; struct soap *soap; };
class _ns1__callBusinessInfo { public: xsd__string *in0 nullptr 1:1; struct soap *soap; };
class _ns1__callBusinessInfoResponse { public: xsd__string *out nullptr 1:1; struct soap *soap; };
class _ns1__callBusiness_USCOREnb {
 public:
    xsd__string *in0 nullptr 1:1;
    xsd__string *in1 nullptr 1:1;
    xsd__string *in2 nullptr 1:1;
    struct soap *soap;
};
class _ns1__callBusiness_USCOREnbResponse { public: xsd__string *out nullptr 1:1; struct soap *soap; };
class _ns1__callBusiness_USCOREfzyw { public: xsd__string *in0 nullptr 1:1; struct soap *soap; };
class _ns1__callBusiness_USCOREfzywResponse { public: xsd__string *out nullptr 1:1; struct soap *soap; };
class _ns1__callBusiness_USCOREnb_USCOREaccept { public: xsd__string *in0 nullptr 1:1; struct soap *soap; };
class _ns1__callBusiness_USCOREnb_USCOREacceptResponse { public: xsd__string *out nullptr 1:1; struct soap *soap; };
class _ns1__callBusinessList { public: xsd__string *in0 nullptr 1:1; struct soap *soap; };
class _ns1__callBusinessListResponse { public: xsd__string *out nullptr 1:1; struct soap *soap; };
class _ns1__callBusinessSocket {
 public:
    xsd__string *in0 nullptr 1:1;
    xsd__string *in1 nullptr 1:1;
    xsd__int in2 1:1;
    struct soap *soap;
};
class _ns1__callBusinessSocketResponse { public: xsd__string *out nullptr 1:1; struct soap *soap; };
class _ns1__call_USCOREjson { public: xsd__string *in0 nullptr 1:1; struct soap *soap; };
class _ns1__call_USCOREjsonResponse { public: xsd__string *out nullptr 1:1; struct soap *soap; };
class _ns1__callBusiness_USCOREtrans {
 public:
    xsd__string *in0 nullptr 1:1;
    xsd__string *in1 nullptr 1:1;
    struct soap *soap;
};
class _ns1__callBusiness_USCOREtransResponse { public: xsd__string *out nullptr 1:1; struct soap *soap; };

//gsoap ns1 service name: callBusiness
//gsoap ns1 service type: callBusinessPortType
//gsoap ns1 service port: http://localhost:9006/WebServiceTz/services/callBusiness
//gsoap ns1 service namespace: http://webservice.tz
//gsoap ns1 service transport: http://schemas.xmlsoap.org/soap/http

//gsoap ns1 service method-protocol: callBusinessReturn SOAP
//gsoap ns1 service method-style: callBusinessReturn document
//gsoap ns1 service method-encoding: callBusinessReturn literal
//gsoap ns1 service method-action: callBusinessReturn ""
int __ns1__callBusinessReturn(_ns1__callBusinessReturn *ns1__callBusinessReturn,
                              _ns1__callBusinessReturnResponse &ns1__callBusinessReturnResponse);

//gsoap ns1 service method-protocol: yh_USCOREsocket SOAP
//gsoap ns1 service method-style: yh_USCOREsocket document
//gsoap ns1 service method-encoding: yh_USCOREsocket literal
//gsoap ns1 service method-action: yh_USCOREsocket ""
int __ns1__yh_USCOREsocket(_ns1__yh_USCOREsocket *ns1__yh_USCOREsocket,
                           _ns1__yh_USCOREsocketResponse &ns1__yh_USCOREsocketResponse);

//gsoap ns1 service method-protocol: callBusinessPhoto SOAP
//gsoap ns1 service method-style: callBusinessPhoto document
//gsoap ns1 service method-encoding: callBusinessPhoto literal
//gsoap ns1 service method-action: callBusinessPhoto ""
int __ns1__callBusinessPhoto(_ns1__callBusinessPhoto *ns1__callBusinessPhoto,
                             _ns1__callBusinessPhotoResponse &ns1__callBusinessPhotoResponse);

//gsoap ns1 service method-protocol: callBusiness_USCOREapply SOAP
//gsoap ns1 service method-style: callBusiness_USCOREapply document
//gsoap ns1 service method-encoding: callBusiness_USCOREapply literal
//gsoap ns1 service method-action: callBusiness_USCOREapply ""
int __ns1__callBusiness_USCOREapply(
    _ns1__callBusiness_USCOREapply *ns1__callBusiness_USCOREapply,
    _ns1__callBusiness_USCOREapplyResponse &ns1__callBusiness_USCOREapplyResponse);

//gsoap ns1 service method-protocol: callBusiness_USCOREaddzp SOAP
//gsoap ns1 service method-style: callBusiness_USCOREaddzp document
//gsoap ns1 service method-encoding: callBusiness_USCOREaddzp literal
//gsoap ns1 service method-action: callBusiness_USCOREaddzp ""
int __ns1__callBusiness_USCOREaddzp(
    _ns1__callBusiness_USCOREaddzp *ns1__callBusiness_USCOREaddzp,
    _ns1__callBusiness_USCOREaddzpResponse &ns1__callBusiness_USCOREaddzpResponse);

//gsoap ns1 service method-protocol: callBusinessInfo SOAP
//gsoap ns1 service method-style: callBusinessInfo document
//gsoap ns1 service method-encoding: callBusinessInfo literal
//gsoap ns1 service method-action: callBusinessInfo ""
int __ns1__callBusinessInfo(_ns1__callBusinessInfo *ns1__callBusinessInfo,
                            _ns1__callBusinessInfoResponse &ns1__callBusinessInfoResponse);

//gsoap ns1 service method-protocol: callBusiness_USCOREnb SOAP
//gsoap ns1 service method-style: callBusiness_USCOREnb document
//gsoap ns1 service method-encoding: callBusiness_USCOREnb literal
//gsoap ns1 service method-action: callBusiness_USCOREnb ""
int __ns1__callBusiness_USCOREnb(_ns1__callBusiness_USCOREnb *ns1__callBusiness_USCOREnb,
                                 _ns1__callBusiness_USCOREnbResponse &ns1__callBusiness_USCOREnbResponse);

//gsoap ns1 service method-protocol: callBusiness_USCOREfzyw SOAP
//gsoap ns1 service method-style: callBusiness_USCOREfzyw document
//gsoap ns1 service method-encoding: callBusiness_USCOREfzyw literal
//gsoap ns1 service method-action: callBusiness_USCOREfzyw ""
int __ns1__callBusiness_USCOREfzyw(
    _ns1__callBusiness_USCOREfzyw *ns1__callBusiness_USCOREfzyw,
    _ns1__callBusiness_USCOREfzywResponse &ns1__callBusiness_USCOREfzywResponse);

//gsoap ns1 service method-protocol: callBusiness_USCOREnb_USCOREaccept SOAP
//gsoap ns1 service method-style: callBusiness_USCOREnb_USCOREaccept document
//gsoap ns1 service method-encoding: callBusiness_USCOREnb_USCOREaccept literal
//gsoap ns1 service method-action: callBusiness_USCOREnb_USCOREaccept ""
int __ns1__callBusiness_USCOREnb_USCOREaccept(
    _ns1__callBusiness_USCOREnb_USCOREaccept *ns1__callBusiness_USCOREnb_USCOREaccept,
    _ns1__callBusiness_USCOREnb_USCOREacceptResponse &ns1__callBusiness_USCOREnb_USCOREacceptResponse);

//gsoap ns1 service method-protocol: callBusinessList SOAP
//gsoap ns1 service method-style: callBusinessList document
//gsoap ns1 service method-encoding: callBusinessList literal
//gsoap ns1 service method-action: callBusinessList ""
int __ns1__callBusinessList(_ns1__callBusinessList *ns1__callBusinessList,
                            _ns1__callBusinessListResponse &ns1__callBusinessListResponse);

//gsoap ns1 service method-protocol: callBusinessSocket SOAP
//gsoap ns1 service method-style: callBusinessSocket document
//gsoap ns1 service method-encoding: callBusinessSocket literal
//gsoap ns1 service method-action: callBusinessSocket ""
int __ns1__callBusinessSocket(_ns1__callBusinessSocket *ns1__callBusinessSocket,
                              _ns1__callBusinessSocketResponse &ns1__callBusinessSocketResponse);

//gsoap ns1 service method-protocol: call_USCOREjson SOAP
//gsoap ns1 service method-style: call_USCOREjson document
//gsoap ns1 service method-encoding: call_USCOREjson literal
//gsoap ns1 service method-action: call_USCOREjson ""
int __ns1__call_USCOREjson(_ns1__call_USCOREjson *ns1__call_USCOREjson,
                           _ns1__call_USCOREjsonResponse &ns1__call_USCOREjsonResponse);

//gsoap ns1 service method-protocol: callBusiness_USCOREtrans SOAP
//gsoap ns1 service method-style: callBusiness_USCOREtrans document
//gsoap ns1 service method-encoding: callBusiness_USCOREtrans literal
//gsoap ns1 service method-action: callBusiness_USCOREtrans ""
int __ns1__callBusiness_USCOREtrans(
    _ns1__callBusiness_USCOREtrans *ns1__callBusiness_USCOREtrans,
    _ns1__callBusiness_USCOREtransResponse &ns1__callBusiness_USCOREtransResponse);

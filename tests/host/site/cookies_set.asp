<%@ Language="JScript" %>
<%
Response.Cookies("plain") = "a b&c=d";
Response.Cookies("dict")("type1") = "sugar";
Response.Cookies("dict")("type2") = "ginger snap";
Response.Cookies("dict").Item("type2") = "ginger snap";
Response.Cookies("gone")("k") = "v";
Response.Cookies("gone") = "replaced";
Response.Cookies("attrs") = "1";
Response.Cookies("attrs").Expires = new Date(Date.UTC(2031, 0, 1, 5, 0, 0));
Response.Cookies("attrs").Domain = "example.test";
Response.Cookies("attrs").Path = "/shop";
Response.Cookies("attrs").Secure = true;
Response.Cookies("한") = "글";
Response.Write(Response.Cookies("dict").HasKeys + "|" + Response.Cookies("plain").HasKeys + "|" +
               Response.Cookies.Count + "|" + Response.Cookies("dict")("type1"));
%>

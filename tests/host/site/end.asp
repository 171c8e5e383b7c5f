before<%
try {
  Response.End();
} catch (e) {
  Response.Write("CAUGHT");
} finally {
  Response.Write("FINALLY");
}
%>after

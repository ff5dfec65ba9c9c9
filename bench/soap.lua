-- wrk script: one SOAP action per request. Set by the bench through the
-- environment: BENCH_ACTION (GetTransportInfo or SetAVTransportURI) and
-- BENCH_MEDIA_URL.
local action = os.getenv("BENCH_ACTION") or "GetTransportInfo"
local urn = "urn:schemas-upnp-org:service:AVTransport:1"
local args = "<InstanceID>0</InstanceID>"
if action == "SetAVTransportURI" then
  local url = os.getenv("BENCH_MEDIA_URL") or "http://10.0.0.2:9/bench.mp4"
  args = args .. "<CurrentURI>" .. url .. "</CurrentURI><CurrentURIMetaData>" ..
    "&lt;DIDL-Lite xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/&quot; " ..
    "xmlns:dc=&quot;http://purl.org/dc/elements/1.1/&quot;&gt;&lt;item&gt;&lt;dc:title&gt;Bench" ..
    "&lt;/dc:title&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;</CurrentURIMetaData>"
elseif action == "GetTransportInfo" then
  args = args
end
wrk.method = "POST"
wrk.body = '<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" ' ..
  's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:' .. action .. ' xmlns:u="' .. urn .. '">' ..
  args .. '</u:' .. action .. '></s:Body></s:Envelope>'
wrk.headers["Content-Type"] = 'text/xml; charset="utf-8"'
wrk.headers["SOAPACTION"] = '"' .. urn .. '#' .. action .. '"'

-- After the run, print the whole latency histogram (microseconds, one
-- "value count" bucket a line) so that the bench can merge the histograms
-- of wrk processes that ran side by side and take exact percentiles.
done = function(summary, latency, requests)
  for i = 1, #latency do
    local value, count = latency(i)
    io.write(string.format("BENCH_LATENCY_US %d %d\n", value, count))
  end
end

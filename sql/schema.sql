-- The store that wq5ship fills: one table per record tag, the record's
-- columns by name (numbers as bigint, texts as written, "N/A" and -1
-- included), and on every row where it came from: the host, the log file's
-- name, the file's generation (1, then 2 if a file of that name was deleted
-- and made again) and the byte offset of the line's opening tag. These four
-- are unique together, so any row leads back to its line.
--
-- The tables are partitioned by the record's start day; wq5.add_partitions
-- makes the daily partitions a batch needs, for any date (replayed captures
-- carry dates years old). wq5.position holds how far each file is shipped;
-- wq5ship updates it in the transaction that adds the batch. A line that
-- cannot go into its table goes into wq5.set_aside in that transaction:
-- every line of a log file is in exactly one of the two places.
--
--   psql -v ON_ERROR_STOP=1 -f sql/schema.sql        (safe to run again)
CREATE SCHEMA IF NOT EXISTS wq5;

-- Page records.
CREATE TABLE IF NOT EXISTS wq5.hpage (
    log_host text NOT NULL,
    log_file text NOT NULL,
    log_generation integer NOT NULL,
    log_offset bigint NOT NULL,
    start_day date NOT NULL,
    version text NOT NULL,
    appl_id bigint NOT NULL,
    reserved bigint NOT NULL,
    collector text NOT NULL,
    guid text NOT NULL,
    entry numeric(20,0) NOT NULL,
    date text NOT NULL,
    time text NOT NULL,
    total_ms bigint NOT NULL,
    server_ip text NOT NULL,
    http_version text NOT NULL,
    server_port bigint NOT NULL,
    client text NOT NULL,
    page bigint NOT NULL,
    blocked_ms bigint NOT NULL,
    dns_ms bigint NOT NULL,
    connect_ms bigint NOT NULL,
    ssl_ms bigint NOT NULL,
    send_ms bigint NOT NULL,
    wait_ms bigint NOT NULL,
    receive_ms bigint NOT NULL,
    bytes_received bigint NOT NULL,
    url text NOT NULL,
    content_type text NOT NULL,
    status_text text NOT NULL,
    redirect text NOT NULL,
    method text NOT NULL,
    body_bytes bigint NOT NULL,
    header_bytes bigint NOT NULL,
    content_bytes bigint NOT NULL,
    request_header_bytes bigint NOT NULL,
    request_body_bytes bigint NOT NULL,
    dom_content_loaded_ms bigint NOT NULL,
    load_ms bigint NOT NULL,
    compression_saved_bytes bigint NOT NULL,
    start_offset_ms bigint NOT NULL,
    http_int7 bigint NOT NULL,
    http_int6 bigint NOT NULL,
    http_int5 bigint NOT NULL,
    host text NOT NULL,
    path text NOT NULL,
    file text NOT NULL,
    query text NOT NULL,
    fragment text NOT NULL,
    title text NOT NULL,
    status bigint NOT NULL,
    PRIMARY KEY (log_host, log_file, log_generation, log_offset, start_day)
) PARTITION BY RANGE (start_day);
CREATE INDEX IF NOT EXISTS hpage_guid ON wq5.hpage (guid);
CREATE INDEX IF NOT EXISTS hpage_start ON wq5.hpage (start_day, time);

-- Object records of pages.
CREATE TABLE IF NOT EXISTS wq5.hobj (
    log_host text NOT NULL,
    log_file text NOT NULL,
    log_generation integer NOT NULL,
    log_offset bigint NOT NULL,
    start_day date NOT NULL,
    version text NOT NULL,
    appl_id bigint NOT NULL,
    reserved bigint NOT NULL,
    collector text NOT NULL,
    guid text NOT NULL,
    entry numeric(20,0) NOT NULL,
    date text NOT NULL,
    time text NOT NULL,
    total_ms bigint NOT NULL,
    server_ip text NOT NULL,
    http_version text NOT NULL,
    server_port bigint NOT NULL,
    client text NOT NULL,
    page bigint NOT NULL,
    blocked_ms bigint NOT NULL,
    dns_ms bigint NOT NULL,
    connect_ms bigint NOT NULL,
    ssl_ms bigint NOT NULL,
    send_ms bigint NOT NULL,
    wait_ms bigint NOT NULL,
    receive_ms bigint NOT NULL,
    bytes_received bigint NOT NULL,
    url text NOT NULL,
    content_type text NOT NULL,
    status_text text NOT NULL,
    redirect text NOT NULL,
    method text NOT NULL,
    body_bytes bigint NOT NULL,
    header_bytes bigint NOT NULL,
    content_bytes bigint NOT NULL,
    request_header_bytes bigint NOT NULL,
    request_body_bytes bigint NOT NULL,
    dom_content_loaded_ms bigint NOT NULL,
    load_ms bigint NOT NULL,
    compression_saved_bytes bigint NOT NULL,
    start_offset_ms bigint NOT NULL,
    http_int7 bigint NOT NULL,
    http_int6 bigint NOT NULL,
    http_int5 bigint NOT NULL,
    host text NOT NULL,
    path text NOT NULL,
    file text NOT NULL,
    query text NOT NULL,
    fragment text NOT NULL,
    title text NOT NULL,
    status bigint NOT NULL,
    PRIMARY KEY (log_host, log_file, log_generation, log_offset, start_day)
) PARTITION BY RANGE (start_day);
CREATE INDEX IF NOT EXISTS hobj_guid ON wq5.hobj (guid);
CREATE INDEX IF NOT EXISTS hobj_start ON wq5.hobj (start_day, time);

-- Video stream records.
CREATE TABLE IF NOT EXISTS wq5.video (
    log_host text NOT NULL,
    log_file text NOT NULL,
    log_generation integer NOT NULL,
    log_offset bigint NOT NULL,
    start_day date NOT NULL,
    version text NOT NULL,
    appl_id bigint NOT NULL,
    reserved bigint NOT NULL,
    collector text NOT NULL,
    guid text NOT NULL,
    entry numeric(20,0) NOT NULL,
    date text NOT NULL,
    time text NOT NULL,
    total_ms bigint NOT NULL,
    server_ip text NOT NULL,
    http_version text NOT NULL,
    server_port bigint NOT NULL,
    client text NOT NULL,
    page bigint NOT NULL,
    blocked_ms bigint NOT NULL,
    dns_ms bigint NOT NULL,
    connect_ms bigint NOT NULL,
    ssl_ms bigint NOT NULL,
    send_ms bigint NOT NULL,
    wait_ms bigint NOT NULL,
    receive_ms bigint NOT NULL,
    bytes_received bigint NOT NULL,
    media_type bigint NOT NULL,
    url text NOT NULL,
    content_type text NOT NULL,
    status_text text NOT NULL,
    title text NOT NULL,
    method text NOT NULL,
    status bigint NOT NULL,
    content_bytes bigint NOT NULL,
    body_bytes bigint NOT NULL,
    PRIMARY KEY (log_host, log_file, log_generation, log_offset, start_day)
) PARTITION BY RANGE (start_day);
CREATE INDEX IF NOT EXISTS video_guid ON wq5.video (guid);
CREATE INDEX IF NOT EXISTS video_start ON wq5.video (start_day, time);

-- Audio stream records.
CREATE TABLE IF NOT EXISTS wq5.audio (
    log_host text NOT NULL,
    log_file text NOT NULL,
    log_generation integer NOT NULL,
    log_offset bigint NOT NULL,
    start_day date NOT NULL,
    version text NOT NULL,
    appl_id bigint NOT NULL,
    reserved bigint NOT NULL,
    collector text NOT NULL,
    guid text NOT NULL,
    entry numeric(20,0) NOT NULL,
    date text NOT NULL,
    time text NOT NULL,
    total_ms bigint NOT NULL,
    server_ip text NOT NULL,
    http_version text NOT NULL,
    server_port bigint NOT NULL,
    client text NOT NULL,
    page bigint NOT NULL,
    blocked_ms bigint NOT NULL,
    dns_ms bigint NOT NULL,
    connect_ms bigint NOT NULL,
    ssl_ms bigint NOT NULL,
    send_ms bigint NOT NULL,
    wait_ms bigint NOT NULL,
    receive_ms bigint NOT NULL,
    bytes_received bigint NOT NULL,
    media_type bigint NOT NULL,
    url text NOT NULL,
    content_type text NOT NULL,
    status_text text NOT NULL,
    title text NOT NULL,
    method text NOT NULL,
    status bigint NOT NULL,
    content_bytes bigint NOT NULL,
    body_bytes bigint NOT NULL,
    PRIMARY KEY (log_host, log_file, log_generation, log_offset, start_day)
) PARTITION BY RANGE (start_day);
CREATE INDEX IF NOT EXISTS audio_guid ON wq5.audio (guid);
CREATE INDEX IF NOT EXISTS audio_start ON wq5.audio (start_day, time);

-- How far each log file is shipped: the offset just past the last whole
-- line stored, the file's size when last seen, the lines stored (records
-- in their tables and lines set aside), and the file's identity (device,
-- inode and a digest of its first bytes), so that a file deleted and made
-- again under the same name starts a new generation instead of resuming
-- at the old offset.
CREATE TABLE IF NOT EXISTS wq5.position (
    log_host text NOT NULL,
    log_file text NOT NULL,
    log_generation integer NOT NULL,
    file_device bigint NOT NULL,
    file_inode bigint NOT NULL,
    file_head text NOT NULL,
    byte_offset bigint NOT NULL,
    file_size bigint NOT NULL,
    records bigint NOT NULL,
    updated timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (log_host, log_file)
);

-- Lines set aside: a line that is not a whole record, or a record that
-- the store cannot hold (bytes that are not UTF-8, a zero byte, a number
-- beyond its column's type, a start date or time that does not exist, or
-- any other reason the store gave when it rejected the row). The line's
-- bytes as the file holds them, without the newline; where it came from,
-- as on the record tables; why it is here.
CREATE TABLE IF NOT EXISTS wq5.set_aside (
    log_host text NOT NULL,
    log_file text NOT NULL,
    log_generation integer NOT NULL,
    log_offset bigint NOT NULL,
    line bytea NOT NULL,
    reason text NOT NULL,
    set_aside_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (log_host, log_file, log_generation, log_offset)
);

-- Makes the daily partitions of table wq5.<tag> for the days given, where
-- missing. Shippers serialise on an advisory lock, so two of them never
-- race to make the same partition.
CREATE OR REPLACE FUNCTION wq5.add_partitions(tag text, days date[]) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
    d date;
    part text;
BEGIN
    PERFORM pg_advisory_xact_lock(hashtext('wq5.add_partitions'));
    FOREACH d IN ARRAY days LOOP
        part := tag || '_' || to_char(d, 'YYYYMMDD');
        IF to_regclass('wq5.' || part) IS NULL THEN
            EXECUTE format('CREATE TABLE wq5.%I PARTITION OF wq5.%I FOR VALUES FROM (%L) TO (%L)',
                           part, tag, d, d + 1);
        END IF;
    END LOOP;
END;
$$;

-- Each page with its objects, joined by GUID.
CREATE OR REPLACE VIEW wq5.page_objects AS
SELECT p.log_host, p.guid, p.url AS page_url, p.date, p.time, p.total_ms AS page_ms,
       o.url AS object_url, o.status AS object_status, o.total_ms AS object_ms,
       o.start_offset_ms AS object_start_ms
FROM wq5.hpage p
JOIN wq5.hobj o ON o.log_host = p.log_host AND o.guid = p.guid;

-- Per host and tag: records, failures (status 0 or at least 400) and the
-- 50th, 90th and 99th percentile of total, wait and receive time (ms), as
-- wq5report takes them: nearest rank of the known values (the value at rank
-- ceil(p n) of the n sorted values that are not the unknown -1), which is
-- what percentile_disc gives; NULL when no value is known.
-- Dropped first: a store made before holds the view with other column types.
DROP VIEW IF EXISTS wq5.host_percentiles;
CREATE VIEW wq5.host_percentiles AS
WITH r AS (
    SELECT 'hpage' AS tag, log_host, status, total_ms, wait_ms, receive_ms FROM wq5.hpage
    UNION ALL SELECT 'hobj', log_host, status, total_ms, wait_ms, receive_ms FROM wq5.hobj
    UNION ALL SELECT 'video', log_host, status, total_ms, wait_ms, receive_ms FROM wq5.video
    UNION ALL SELECT 'audio', log_host, status, total_ms, wait_ms, receive_ms FROM wq5.audio
)
SELECT log_host, tag, count(*) AS records,
       count(*) FILTER (WHERE status = 0 OR status >= 400) AS failures,
       percentile_disc(0.5) WITHIN GROUP (ORDER BY total_ms) FILTER (WHERE total_ms >= 0) AS total_p50,
       percentile_disc(0.9) WITHIN GROUP (ORDER BY total_ms) FILTER (WHERE total_ms >= 0) AS total_p90,
       percentile_disc(0.99) WITHIN GROUP (ORDER BY total_ms) FILTER (WHERE total_ms >= 0) AS total_p99,
       percentile_disc(0.5) WITHIN GROUP (ORDER BY wait_ms) FILTER (WHERE wait_ms >= 0) AS wait_p50,
       percentile_disc(0.9) WITHIN GROUP (ORDER BY wait_ms) FILTER (WHERE wait_ms >= 0) AS wait_p90,
       percentile_disc(0.99) WITHIN GROUP (ORDER BY wait_ms) FILTER (WHERE wait_ms >= 0) AS wait_p99,
       percentile_disc(0.5) WITHIN GROUP (ORDER BY receive_ms) FILTER (WHERE receive_ms >= 0) AS receive_p50,
       percentile_disc(0.9) WITHIN GROUP (ORDER BY receive_ms) FILTER (WHERE receive_ms >= 0) AS receive_p90,
       percentile_disc(0.99) WITHIN GROUP (ORDER BY receive_ms) FILTER (WHERE receive_ms >= 0) AS receive_p99
FROM r
GROUP BY log_host, tag;

-- Every stored record as the line the collector wrote (with the default
-- delimiter ^), with where it came from: what a check of the store against
-- the log files compares.
CREATE OR REPLACE VIEW wq5.lines AS
SELECT log_host, log_file, log_generation, log_offset,
       '<hpage>' || concat_ws('^', version, appl_id::text, reserved::text, collector, guid, entry::text, date, time, total_ms::text, server_ip, http_version, server_port::text, client, page::text, blocked_ms::text, dns_ms::text, connect_ms::text, ssl_ms::text, send_ms::text, wait_ms::text, receive_ms::text, bytes_received::text, url, content_type, status_text, redirect, method, body_bytes::text, header_bytes::text, content_bytes::text, request_header_bytes::text, request_body_bytes::text, dom_content_loaded_ms::text, load_ms::text, compression_saved_bytes::text, start_offset_ms::text, http_int7::text, http_int6::text, http_int5::text, host, path, file, query, fragment, title, status::text) || '</hpage>' AS line
FROM wq5.hpage
UNION ALL
SELECT log_host, log_file, log_generation, log_offset,
       '<hobj>' || concat_ws('^', version, appl_id::text, reserved::text, collector, guid, entry::text, date, time, total_ms::text, server_ip, http_version, server_port::text, client, page::text, blocked_ms::text, dns_ms::text, connect_ms::text, ssl_ms::text, send_ms::text, wait_ms::text, receive_ms::text, bytes_received::text, url, content_type, status_text, redirect, method, body_bytes::text, header_bytes::text, content_bytes::text, request_header_bytes::text, request_body_bytes::text, dom_content_loaded_ms::text, load_ms::text, compression_saved_bytes::text, start_offset_ms::text, http_int7::text, http_int6::text, http_int5::text, host, path, file, query, fragment, title, status::text) || '</hobj>' AS line
FROM wq5.hobj
UNION ALL
SELECT log_host, log_file, log_generation, log_offset,
       '<video>' || concat_ws('^', version, appl_id::text, reserved::text, collector, guid, entry::text, date, time, total_ms::text, server_ip, http_version, server_port::text, client, page::text, blocked_ms::text, dns_ms::text, connect_ms::text, ssl_ms::text, send_ms::text, wait_ms::text, receive_ms::text, bytes_received::text, media_type::text, url, content_type, status_text, title, method, status::text, content_bytes::text, body_bytes::text) || '</video>' AS line
FROM wq5.video
UNION ALL
SELECT log_host, log_file, log_generation, log_offset,
       '<audio>' || concat_ws('^', version, appl_id::text, reserved::text, collector, guid, entry::text, date, time, total_ms::text, server_ip, http_version, server_port::text, client, page::text, blocked_ms::text, dns_ms::text, connect_ms::text, ssl_ms::text, send_ms::text, wait_ms::text, receive_ms::text, bytes_received::text, media_type::text, url, content_type, status_text, title, method, status::text, content_bytes::text, body_bytes::text) || '</audio>' AS line
FROM wq5.audio;

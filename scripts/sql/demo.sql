-- Demo data for a local run: two enterprises, their members with roles and
-- departments, products of every type with their orders, and the membership
-- service catalogue. Every row has a fixed id and is deleted before it is
-- inserted, so loading the file again puts the demo back to its first state
-- (seats and service rows that calls created for the demo members included).
--
-- The member documents that the orders' user_id values name are in
-- demo_users.json (loaded by scripts/demo-data.sh).

SET NAMES utf8mb4;

-- Enterprise 1001: 杭州云帆科技有限公司; enterprise 1002: 成都锦程建设集团.
DELETE FROM quorvane_user WHERE id BETWEEN 10001 AND 10099;
INSERT INTO quorvane_user (id, ent_id, name, phone, mail, create_time) VALUES
  (10001, 1001, '张伟', '13800001001', 'zhangwei@yunfan.example', '2024-03-01 09:00:00'),
  (10002, 1001, '李娜', '13800001002', 'lina@yunfan.example', '2024-03-01 09:05:00'),
  (10003, 1001, '王芳', '13800001003', 'wangfang@yunfan.example', '2024-03-02 10:00:00'),
  (10004, 1001, '赵磊', '13800001004', NULL, '2024-03-05 14:30:00'),
  (10005, 1001, 'Alice Chen', '13800001005', 'alice@yunfan.example', '2024-04-01 08:00:00'),
  (10011, 1002, '陈静', '13900002001', 'chenjing@jincheng.example', '2024-05-10 09:00:00'),
  (10012, 1002, '刘洋', '13900002002', 'liuyang@jincheng.example', '2024-05-10 09:10:00'),
  (10013, 1002, '杨敏', '13900002003', 'yangmin@jincheng.example', '2024-05-11 11:00:00');

DELETE FROM quorvane_role WHERE id BETWEEN 501 AND 599;
INSERT INTO quorvane_role (id, ent_id, name) VALUES
  (501, 1001, '管理员'),
  (502, 1001, '销售经理'),
  (503, 1001, '普通成员'),
  (511, 1002, '管理员'),
  (512, 1002, '投标专员');

DELETE FROM quorvane_user_role WHERE user_id BETWEEN 10001 AND 10099;
INSERT INTO quorvane_user_role (user_id, role_id) VALUES
  (10001, 501),
  (10001, 502),
  (10002, 502),
  (10003, 503),
  (10011, 511),
  (10012, 512);

DELETE FROM quorvane_department WHERE id BETWEEN 601 AND 699;
INSERT INTO quorvane_department (id, ent_id, name) VALUES
  (601, 1001, '市场部'),
  (602, 1001, '技术部'),
  (611, 1002, '投标部'),
  (612, 1002, '工程部');

DELETE FROM quorvane_department_user WHERE user_id BETWEEN 10001 AND 10099;
INSERT INTO quorvane_department_user (user_id, dept_id) VALUES
  (10001, 601),
  (10002, 601),
  (10003, 602),
  (10005, 602),
  (10011, 611),
  (10012, 611),
  (10013, 612);

-- Membership services: 11 exports data monthly, 15 counts by year and month,
-- 17 and 18 are topped up in place by bundles, 101 and 102 take effect under 11.
DELETE FROM bigmember_service WHERE id IN (11, 15, 17, 18, 20, 101, 102);
INSERT INTO bigmember_service (id, s_name, i_pid, i_status, s_count_month, s_count_year) VALUES
  (11, '数据导出', NULL, 0, '5', '60'),
  (15, '标讯查看', 0, 0, '2', '10'),
  (17, '附件下载', NULL, 0, '30', '360'),
  (18, '企业画像', NULL, 0, '20', '240'),
  (20, '专属客服', NULL, 0, '1', '1'),
  (101, '导出-招标公告', 11, 0, '3', '36'),
  (102, '导出-中标公告', 11, 0, '4', '48');

DELETE FROM bigmember_combo WHERE id IN (1, 2);
INSERT INTO bigmember_combo (id, s_name, s_servers, i_status) VALUES
  (1, '标准套餐', '11,15,17,18', 0),
  (2, '专业套餐', '11,15,17,18,101,20', 0);

-- Purchased products (newest first in the listing).
DELETE FROM quorvane_wait_empower WHERE id BETWEEN 2001 AND 2099;
INSERT INTO quorvane_wait_empower
  (id, ent_id, product_type, use_count, empower_count, province_count, end_time, create_time) VALUES
  (2001, 1001, 'VIP订阅', 1, 5, 2, '2026-12-31 23:59:59', '2025-01-02 10:00:00'),
  (2002, 1001, '超级订阅', 0, 3, 34, '2026-06-30 23:59:59', '2025-02-15 16:20:00'),
  (2003, 1001, '大会员', 1, 10, NULL, '2026-12-31 23:59:59', '2025-03-01 09:30:00'),
  (2004, 1002, '大会员', 0, 5, NULL, '2027-03-31 23:59:59', '2025-03-20 11:00:00'),
  (2005, 1002, 'VIP订阅', 0, 2, 1, NULL, '2025-04-08 15:45:00'),
  (2006, 1002, '数据报告', 0, 1, NULL, '2025-12-31 23:59:59', '2025-04-10 08:00:00');

-- Orders; user_id names the member document whose entitlements change.
DELETE FROM dataexport_order WHERE id BETWEEN 3001 AND 3099;
INSERT INTO dataexport_order
  (id, order_code, product_type, user_id, user_nickname, filter, order_money, order_status,
   vip_starttime, vip_endtime, create_time) VALUES
  (3001, 'ZV202501020001', 'VIP订阅', '64a1f2c3d4e5f60718293a01', '张伟',
   '{"area":{"浙江":["杭州市","宁波市"],"上海":[]},"industry":["建筑工程","信息技术"],"cyclecount":1,"cycleunit":1,"buyset":{"upgrade":0,"areacount":1,"newcitys":[],"buyerclasscount":0},"newBuyset":{"upgrade":1,"areacount":2,"newcitys":[330100,330200],"buyerclasscount":3},"ordertype":1,"disWord":"","contractStatus":1,"source":"pc","badge":"","remark":"年度订阅"}',
   599900, 1, '2025-01-02 00:00:00', '2026-12-31 23:59:59', '2025-01-02 09:58:00'),
  (3002, 'ZV202502150007', '超级订阅', '64a1f2c3d4e5f60718293a02', '李娜',
   '{"area":{},"industry":[],"cyclecount":6,"cycleunit":2,"newBuyset":{"upgrade":0,"areacount":-1,"buyerclasscount":-1},"ordertype":1,"source":"app","remark":"全国半年"}',
   1299900, 1, '2025-02-15 00:00:00', '2026-06-30 23:59:59', '2025-02-15 16:18:00'),
  (3003, 'ZV202503010003', '大会员', '64a1f2c3d4e5f60718293a03', '王芳',
   '{"level":5,"comboId":1,"payCycle":12}',
   3999900, 1, '2025-03-01 00:00:00', '2026-12-31 23:59:59', '2025-03-01 09:28:00'),
  (3004, 'ZV202503200011', '大会员', '64a1f2c3d4e5f60718293a04', '陈静',
   '{"level":3,"comboId":0,"payCycle":24,"serversId":"11,15,101"}',
   2599900, 1, '2025-04-01 00:00:00', '2027-03-31 23:59:59', '2025-03-20 10:55:00'),
  (3005, 'ZV202504080002', 'VIP订阅', '64a1f2c3d4e5f60718293a05', '刘洋',
   '{"area":{"四川":["成都市"]},"newBuyset":{"upgrade":0,"areacount":1,"newcitys":[510100],"buyerclasscount":1},"remark":"季度订阅"}',
   149900, 1, '2030-01-01 00:00:00', '2030-12-31 23:59:59', '2025-04-08 15:40:00'),
  (3006, 'ZV202504100005', '数据报告', '64a1f2c3d4e5f60718293a05', '刘洋',
   '{}', 99900, 1, '2025-04-10 00:00:00', '2025-12-31 23:59:59', '2025-04-10 07:59:00');

DELETE FROM quorvane_order WHERE wait_empower_id BETWEEN 2001 AND 2099;
INSERT INTO quorvane_order (wait_empower_id, order_id) VALUES
  (2001, 3001),
  (2002, 3002),
  (2003, 3003),
  (2004, 3004),
  (2005, 3005),
  (2006, 3006);

-- Seats already given out; one was taken back.
DELETE FROM quorvane_power WHERE wait_empower_id BETWEEN 2001 AND 2099;
INSERT INTO quorvane_power
  (id, wait_empower_id, ent_id, ent_user_id, status, create_time, update_time) VALUES
  (5001, 2001, 1001, 10001, 1, '2025-01-02 10:05:00', '2025-01-02 10:05:00'),
  (5002, 2001, 1001, 10002, 1, '2025-01-02 10:06:00', '2025-01-02 10:06:00'),
  (5003, 2001, 1001, 10003, -1, '2025-01-02 10:07:00', '2025-02-01 09:00:00'),
  (5004, 2003, 1001, 10003, 1, '2025-03-01 09:40:00', '2025-03-01 09:40:00'),
  (5005, 2004, 1002, 10011, 1, '2025-03-20 11:10:00', '2025-03-20 11:10:00');

-- Service rows of the demo members: whatever calls wrote is reset.
DELETE FROM bigmember_service_user WHERE s_userid IN (
  '64a1f2c3d4e5f60718293a01', '64a1f2c3d4e5f60718293a02', '64a1f2c3d4e5f60718293a03',
  '64a1f2c3d4e5f60718293a04', '64a1f2c3d4e5f60718293a05');
INSERT INTO bigmember_service_user
  (s_smainid, s_userid, s_serviceid, i_frequency, l_starttime, l_endtime, i_status,
   l_createtime, l_updatetime) VALUES
  (11, '64a1f2c3d4e5f60718293a03', 11, 60, '2025-03-01 00:00:00', '2026-12-31 23:59:59', 0,
   '2025-03-01 09:40:01', '2025-03-01 09:40:01'),
  (15, '64a1f2c3d4e5f60718293a03', 15, 10, '2025-03-01 00:00:00', '2026-12-31 23:59:59', 0,
   '2025-03-01 09:40:01', '2025-03-01 09:40:01');
